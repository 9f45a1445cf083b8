// Batch hashing: one GPU thread per record loads it into a zero state,
// permutes once and writes the first output_len lanes.
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"
#include "poseidon2/kernels/sponge.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T>
__global__ void hash_many_kernel(const S* input, S* output, uint64_t number_of_states, uint32_t input_len,
                                 uint32_t output_len, const Poseidon2Constants<S> constants) {
  const uint64_t idx = uint32_t(blockIdx.x * blockDim.x + threadIdx.x);
  if (idx >= number_of_states) return;
  S state[T];
  load_prefix<S, T>(state, input + idx * input_len, input_len);
  permute<S, T>(state, constants);
  store_prefix<S, T>(state, output + idx * output_len, output_len);
}

// The kernel's block body on the cpu device. Launches name it under both
// compilers; its definition, cpu/hash_many.h, is host code and is included for
// the host compiler only.
template <class S, int T>
struct HashManyBlock;

}  // namespace poseidon2

#ifndef __CUDACC__
#include "poseidon2/cpu/hash_many.h"
#endif
