// hash_2d_kernel (kernels/hash_2d.h) for a whole block on the cpu device: K
// consecutive rows absorb side by side as one packed state (K the packed
// width), with the kernel's per-thread results word for word. Host-only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "matrix/matrix.h"
#include "poseidon2/cpu/packs.h"
#include "poseidon2/cpu/path_block.h"
#include "poseidon2/kernels/hash_2d.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T>
struct Hash2dBlock : PathBlock<Hash2dBlock, S, T> {
  static_assert(std::is_same_v<S, m31::M31>, "packed states exist for the M31 element");
  static constexpr auto kernel = hash_2d_kernel<S, T>;

  template <class P>
  static void run_packed(const matrix::Matrix<S>* matrices, S* output, uint32_t number_of_matrices, uint32_t rate,
                         uint32_t output_len, const Poseidon2Constants<S> constants) {
    packed::for_each_pack<P::WIDTH>(matrices[0].height, [&](uint64_t first, int count) {
      P state[T];
      for (P& lane : state) lane = P(S::zero());
      packed::absorb_rows(state, matrices, number_of_matrices, first, count, rate, constants);
      packed::store_records(state, output + first * output_len, output_len, count);
    });
  }
};

}  // namespace poseidon2
