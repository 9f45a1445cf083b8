// The packed M31 types this build has, as GoogleTest type lists: the
// portable and interleaved ones always, the vector ones when the compiler
// targets them.
#pragma once

#include <gtest/gtest.h>

#include "fields/packed/packed_m31.h"

// The interleaved wrapper over a 3-lane portable type checks its lane
// bookkeeping at a width that is not a power of two.
using PackedTypes = ::testing::Types<m31::PackedM31Portable<8>, m31::PackedM31Interleaved<m31::PackedM31Portable<3>, 2>
#if M31_PACKED_AVX2
                                     ,
                                     m31::PackedM31Avx2, m31::PackedM31Interleaved<m31::PackedM31Avx2, 2>
#endif
#if M31_PACKED_AVX512
                                     ,
                                     m31::PackedM31Avx512
#endif
                                     >;

// The types m31::PackedM31 can be in some build, for suites that run the
// whole permutation (each instantiation is costly to compile, so the 3-lane
// wrapper stays with the operation tests).
using PermutationPackedTypes = ::testing::Types<m31::PackedM31Portable<8>
#if M31_PACKED_AVX2
                                                ,
                                                m31::PackedM31Avx2, m31::PackedM31Interleaved<m31::PackedM31Avx2, 2>
#endif
#if M31_PACKED_AVX512
                                                ,
                                                m31::PackedM31Avx512
#endif
                                                >;
