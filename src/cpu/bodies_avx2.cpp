// The block bodies of the avx2 SIMD path (target flags: cmake/simd_paths.cmake).
#define M31_SIMD_PATH avx2
#define M31_SIMD_TABLE simd_bodies_avx2
#include "bodies.inc"
