// Batch hashing: one GPU thread per record loads it into a zero state,
// permutes once and writes the first output_len lanes. C is the constants
// parameter: the record, or the VariantConstants of a fixed instance
// (kernels/variants.h).
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/sponge.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T, class C>
__host__ __device__ POSEIDON2_THREAD_BODY void hash_many_thread(const S* input, S* output, uint64_t number_of_states,
                                                                uint32_t input_len, uint32_t output_len,
                                                                const C& constants) {
  const uint32_t idx = item_index();
  if (idx >= number_of_states) return;
  S state[T];
  load_prefix<S, T>(state, input + uint64_t(idx) * input_len, input_len);
  permute<S, T>(state, constants);
  store_prefix<S, T>(state, output + uint64_t(idx) * output_len, output_len);
}

template <class S, int T, class C = Poseidon2Constants<S>>
__global__ void POSEIDON2_KERNEL_BOUNDS(T, is_variant_constants<C>::value)
    hash_many_kernel(const S* input, S* output, uint64_t number_of_states, uint32_t input_len, uint32_t output_len,
                     const C constants) {
  hash_many_thread<S, T>(input, output, number_of_states, input_len, output_len, thread_constants(constants));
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
