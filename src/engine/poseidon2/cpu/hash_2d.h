// hash_2d_kernel (kernels/hash_2d.h) for a whole block on the cpu device: K
// consecutive rows absorb side by side as one packed state (K the packed
// width), with the kernel's per-thread results word for word. Host-only.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "matrix/matrix.h"
#include "poseidon2/cpu/packs.h"
#include "poseidon2/cpu/simd_paths.h"
#include "poseidon2/kernels/hash_2d.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T, class C>
struct Hash2dBlock {
  static_assert(std::is_same_v<S, m31::M31>, "packed states exist for the M31 element");
  using P = m31::PackedM31;

  // Runs the block on the SIMD path chosen at first use. The bodies read the
  // record, whichever constants parameter the kernel instance takes.
  static void run_block(const matrix::Matrix<S>* matrices, S* output, uint32_t number_of_matrices, uint32_t rate,
                        uint32_t output_len, const C& constants) {
    ::poseidon2::simd::bodies().hash_2d[::poseidon2::simd::width_slot(T)](
        {matrices, output, number_of_matrices, rate, output_len, &record_of(constants)});
  }

  // The block with this translation unit's packed type (see HashManyBlock).
  static void run_packed(const matrix::Matrix<S>* matrices, S* output, uint32_t number_of_matrices, uint32_t rate,
                         uint32_t output_len, const Poseidon2Constants<S>& constants) {
    const auto pack = [&](uint64_t first, int count) {
      P state[T];
      for (P& lane : state) lane = P(S::zero());
      packed::absorb_rows(state, matrices, number_of_matrices, first, count, rate, constants);
      packed::store_records(state, output + first * output_len, output_len, output_len, count);
    };
    packed::run_block_in_packs<P::WIDTH>(matrices[0].height, true, pack, hash_2d_kernel<S, T>, matrices, output,
                                         number_of_matrices, rate, output_len, constants);
  }
};

}  // namespace poseidon2
