// Picks the packed M31 type of the cpu backend from the instruction sets the
// compiler targets: m31::PackedM31 is the type the kernels use,
// m31::packed_m31_kind names the SIMD path it serves, and M31_PACKED_AVX2 /
// M31_PACKED_AVX512 say which vector types exist in this translation unit
// (tests cover each of them). The choice is made at build
// time, so a build without -mavx2 or -march runs on any x86-64. nvcc builds
// use the portable type: the vector types are host-only.
#pragma once

#include "fields/packed/interleaved.h"
#include "fields/packed/portable.h"

#if defined(__AVX2__) && !defined(__CUDACC__)
#define M31_PACKED_AVX2 1
#include "fields/packed/avx2.h"
#else
#define M31_PACKED_AVX2 0
#endif

#if defined(__AVX512F__) && !defined(__CUDACC__)
#define M31_PACKED_AVX512 1
#include "fields/packed/avx512.h"
#else
#define M31_PACKED_AVX512 0
#endif

namespace m31 {

#if M31_PACKED_AVX512
using PackedM31 = PackedM31Avx512;
inline constexpr char packed_m31_kind[] = "avx512";
#elif M31_PACKED_AVX2
// Two AVX2 vectors per value (16 lanes): the permutation is bound by chains
// of dependent operations, and a second independent vector in every operation
// made widths 4 to 20 10-20 % faster per lane on Zen 1; width 24, whose state
// then no longer fits the registers by far, runs at the same speed either way.
using PackedM31 = PackedM31Interleaved<PackedM31Avx2, 2>;
inline constexpr char packed_m31_kind[] = "avx2";
#else
// Eight lanes: the width of the AVX2 type, and two SSE2 registers when the
// compiler vectorises the lane loops.
using PackedM31 = PackedM31Portable<8>;
inline constexpr char packed_m31_kind[] = "portable";
#endif

}  // namespace m31
