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

// Round loops: unrolled completely on the device when the round count is a
// compile-time constant (a kernel's fixed schedule), and left as loops when
// it is a run-time value, which is what the pragma does then. Host code
// leaves both to the compiler.
#ifdef __CUDA_ARCH__
#define POSEIDON2_UNROLL_ROUNDS _Pragma("unroll")
#else
#define POSEIDON2_UNROLL_ROUNDS
#endif
