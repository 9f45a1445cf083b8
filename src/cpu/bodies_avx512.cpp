// The block bodies of the avx512 SIMD path (target flags: cmake/simd_paths.cmake).
#define M31_SIMD_PATH avx512
#define M31_SIMD_TABLE simd_bodies_avx512
#include "bodies.inc"
