// Unroll hint for loops whose trip count is the compile-time state width.
// Fully unrolled lane loops index the state with constants only, so nvcc keeps
// the state in registers instead of local memory.
#pragma once

#if defined(__CUDACC__) || defined(__clang__)
#define POSEIDON2_UNROLL _Pragma("unroll")
#else
// Forcing GCC to unroll these nests multiplies compile time about tenfold;
// its own heuristics decide instead.
#define POSEIDON2_UNROLL
#endif
