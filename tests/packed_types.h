// The packed M31 types this build has, as GoogleTest type lists: the
// portable and interleaved ones always, the vector ones when the compiler
// targets them.
#pragma once

#include <gtest/gtest.h>

#include "fields/packed/packed_m31.h"

// The vector types this build targets, as a list tail (empty or starting
// with a comma) shared by both type lists below.
#if M31_PACKED_AVX2
#define M31_TEST_AVX2_TYPES , m31::PackedM31Avx2, m31::PackedM31Interleaved<m31::PackedM31Avx2, 2>
#else
#define M31_TEST_AVX2_TYPES
#endif
#if M31_PACKED_AVX512
#define M31_TEST_AVX512_TYPES , m31::PackedM31Avx512
#else
#define M31_TEST_AVX512_TYPES
#endif

// The interleaved wrapper over a 3-lane portable type checks its lane
// bookkeeping at a width that is not a power of two.
using PackedTypes = ::testing::Types<m31::PackedM31Portable<8>, m31::PackedM31Interleaved<m31::PackedM31Portable<3>, 2>
                                         M31_TEST_AVX2_TYPES M31_TEST_AVX512_TYPES>;

// The types m31::PackedM31 can be in some build, for suites that run the
// whole permutation (each instantiation is costly to compile, so the 3-lane
// wrapper stays with the operation tests).
using PermutationPackedTypes = ::testing::Types<m31::PackedM31Portable<8> M31_TEST_AVX2_TYPES M31_TEST_AVX512_TYPES>;
