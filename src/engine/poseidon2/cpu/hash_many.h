// hash_many_kernel (kernels/hash_many.h) for a whole block on the cpu
// device: the block's records are permuted K at a time as packed states (K
// the packed width), with the kernel's per-thread results word for word.
// Host-only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "poseidon2/cpu/packs.h"
#include "poseidon2/cpu/simd_paths.h"
#include "poseidon2/kernels/hash_many.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T, class C>
struct HashManyBlock {
  static_assert(std::is_same_v<S, m31::M31>, "packed states exist for the M31 element");
  using P = m31::PackedM31;

  // Runs the block on the SIMD path chosen at first use. The bodies read the
  // record, whichever constants parameter the kernel instance takes.
  static void run_block(const S* input, S* output, uint64_t number_of_states, uint32_t input_len, uint32_t output_len,
                        const C& constants) {
    ::poseidon2::simd::bodies().hash_many[::poseidon2::simd::width_slot(T)](
        {input, output, number_of_states, input_len, output_len, &record_of(constants)});
  }

  // The block with this translation unit's packed type; src/cpu/bodies_*.cpp
  // compile it once per SIMD path.
  static void run_packed(const S* input, S* output, uint64_t number_of_states, uint32_t input_len, uint32_t output_len,
                         const Poseidon2Constants<S>& constants) {
    const auto pack = [&](uint64_t first, int count) {
      P state[T];
      packed::load_records(state, input + first * input_len, input_len, input_len, count);
      permute<P, T>(state, constants);
      packed::store_records(state, output + first * output_len, output_len, output_len, count);
    };
    packed::run_block_in_packs<P::WIDTH>(number_of_states, true, pack, hash_many_kernel<S, T>, input, output,
                                         number_of_states, input_len, output_len, constants);
  }
};

}  // namespace poseidon2
