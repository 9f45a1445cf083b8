// Matrix absorb: one GPU thread per row index absorbs that row of every
// matrix of the set into a zero state and writes the first output_len lanes
// as the row's digest. In a hash tree this yields the leaf layer.
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/sponge.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/permutation.h"
#include "poseidon2/unroll.h"

namespace poseidon2 {

// The first record's height is the row count of the whole set and is read
// even when number_of_matrices is 0; no other record's height is read.
// Requires output_len <= T; the launcher refuses longer digests. C is the
// constants parameter, as for hash_many_kernel.
template <class S, int T, class C>
__host__ __device__ POSEIDON2_THREAD_BODY void hash_2d_thread(const matrix::Matrix<S>* matrices, S* output,
                                                              uint32_t number_of_matrices, uint32_t rate,
                                                              uint32_t output_len, const C& constants) {
  const uint64_t row = item_index();
  const uint64_t height = matrices[0].height;
  if (row >= height) return;
  S state[T];
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) state[i] = S::zero();
  absorb_row<S, T>(state, matrices, number_of_matrices, row, rate, constants);
  store_prefix<S, T>(state, output + row * output_len, output_len);
}

template <class S, int T, class C = Poseidon2Constants<S>>
__global__ void POSEIDON2_KERNEL_BOUNDS(T, is_variant_constants<C>::value)
    hash_2d_kernel(const matrix::Matrix<S>* matrices, S* output, uint32_t number_of_matrices, uint32_t rate,
                   uint32_t output_len, const C constants) {
  hash_2d_thread<S, T>(matrices, output, number_of_matrices, rate, output_len, thread_constants(constants));
}

// The kernel's block body on the cpu device. Launches name it under both
// compilers; its definition, cpu/hash_2d.h, is host code and is included for
// the host compiler only.
template <class S, int T>
struct Hash2dBlock;

}  // namespace poseidon2

#ifndef __CUDACC__
#include "poseidon2/cpu/hash_2d.h"
#endif
