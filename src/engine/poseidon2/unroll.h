// Unroll hint for loops whose trip count is the compile-time state width.
// Fully unrolled lane loops index the state with constants only, so nvcc keeps
// the state in registers instead of local memory.
#pragma once

// Under nvcc only the device pass: its host pass hands the code to the host
// compiler, for which the pragma is unknown.
#if defined(__CUDA_ARCH__) || defined(__clang__)
#define POSEIDON2_UNROLL _Pragma("unroll")
#else
// Forcing GCC to unroll these nests multiplies compile time about tenfold;
// its own heuristics decide instead.
#define POSEIDON2_UNROLL
#endif
