// hash_many_kernel (kernels/hash_many.h) for a whole block on the cpu
// device: the block's records are permuted K at a time as packed states (K
// the packed width), with the kernel's per-thread results word for word.
// Host-only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "poseidon2/cpu/packs.h"
#include "poseidon2/cpu/path_block.h"
#include "poseidon2/kernels/hash_many.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T>
struct HashManyBlock : PathBlock<HashManyBlock, S, T> {
  static_assert(std::is_same_v<S, m31::M31>, "packed states exist for the M31 element");
  static constexpr auto kernel = hash_many_kernel<S, T>;

  template <class P>
  static void run_packed(const S* input, S* output, uint64_t number_of_states, uint32_t input_len,
                         uint32_t output_len, const Poseidon2Constants<S> constants) {
    packed::for_each_pack<P::WIDTH>(number_of_states, [&](uint64_t first, int count) {
      P state[T];
      packed::prefetch_records<P>(input, first + 2 * P::WIDTH, input_len);
      packed::load_records(state, input + first * input_len, input_len, count);
      permute<P, T>(state, constants);
      packed::store_records(state, output + first * output_len, output_len, count);
    });
  }
};

}  // namespace poseidon2
