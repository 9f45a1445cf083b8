// The block bodies of the portable SIMD path (target flags: cmake/simd_paths.cmake).
#define M31_SIMD_PATH portable
#define M31_SIMD_TABLE simd_bodies_portable
#include "bodies.inc"
