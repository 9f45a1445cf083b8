// compress_and_inject_kernel (kernels/compress_and_inject.h) for a whole
// block on the cpu device: K consecutive nodes (K the packed width)
// compress, inject and join side by side as packed states, with the kernel's
// per-thread results word for word. Host-only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "matrix/matrix.h"
#include "poseidon2/cpu/packs.h"
#include "poseidon2/cpu/path_block.h"
#include "poseidon2/kernels/compress_and_inject.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T>
struct CompressAndInjectBlock : PathBlock<CompressAndInjectBlock, S, T> {
  static_assert(std::is_same_v<S, m31::M31>, "packed states exist for the M31 element");
  static constexpr auto kernel = compress_and_inject_kernel<S, T>;

  // The join indexes lanes up to 2 * digest_len - 1; a longer digest
  // (refused by the launcher) keeps the kernel's own handling.
  static bool packable(const matrix::Matrix<S>*, uint32_t, const S*, S*, uint32_t, uint32_t digest_len,
                       const Poseidon2Constants<S>&) {
    return 2 * uint64_t(digest_len) <= uint64_t(T);
  }

  template <class P>
  static void run_packed(const matrix::Matrix<S>* matrices, uint32_t number_of_matrices, const S* prev_layer,
                         S* next_layer, uint32_t rate, uint32_t digest_len, const Poseidon2Constants<S> constants) {
    const uint64_t height = matrices[0].height;
    const uint32_t d = digest_len;
    packed::for_each_pack<P::WIDTH>(next_pow_of_two(uint32_t(height)), [&](uint64_t first, int count) {
      P compressed[T];
      packed::load_records(compressed, prev_layer + children_offset(first, d), 2 * d, count);
      permute<P, T>(compressed, constants);

      P state[T];
      for (P& lane : state) lane = P(S::zero());
      // Nodes below the height inject their row; the rest of the pack are
      // padding nodes, whose state must stay zero: they absorb along (their
      // lanes read nothing) and are cleared afterwards.
      const uint64_t below = height > first ? height - first : 0;
      const int injecting = below < uint64_t(count) ? int(below) : count;
      if (injecting > 0) {
        packed::absorb_rows(state, matrices, number_of_matrices, first, injecting, rate, constants);
        if (injecting < count) packed::clear_lanes_from(state, injecting);
      }
      for (uint32_t k = 0; k < d; ++k) {
        state[d + k] = state[k];
        state[k] = compressed[k];
      }
      permute<P, T>(state, constants);
      packed::store_records(state, next_layer + node_offset(first, d), d, count);
    });
  }
};

}  // namespace poseidon2
