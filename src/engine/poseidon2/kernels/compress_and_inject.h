// One layer of a binary hash tree over matrices: thread i compresses the
// previous layer's digests 2i and 2i + 1, injects row i of the matrix set
// into a second state, and permutes the two joined into the digest of node i.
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

// The smallest power of two >= v, by spreading the top bit of v - 1 down;
// 0 for 0, and 0 for v > 2^31 (the 32-bit result wraps).
__host__ __device__ __forceinline__ constexpr uint32_t next_pow_of_two(uint32_t v) {
  v--;
  v |= v >> 1;
  v |= v >> 2;
  v |= v >> 4;
  v |= v >> 8;
  v |= v >> 16;
  return v + 1;
}

// Element offsets of node i's children in the previous layer and of node i
// in the new one. 64-bit, so that layers of 2^32 elements or more address
// correctly.
__host__ __device__ __forceinline__ constexpr uint64_t children_offset(uint64_t node, uint32_t digest_len) {
  return 2 * node * digest_len;
}
__host__ __device__ __forceinline__ constexpr uint64_t node_offset(uint64_t node, uint32_t digest_len) {
  return node * digest_len;
}

namespace detail {

// Lanes move up by SHIFT when `take` is set. SHIFT and T are compile-time,
// so the loop unrolls completely and every lane index is a constant.
template <int SHIFT, class S, int T>
__host__ __device__ __forceinline__ void shift_up_if(S (&x)[T], bool take) {
  if constexpr (SHIFT < T) {
    // Descending, so each lane reads its source before that is overwritten.
POSEIDON2_UNROLL
    for (int i = T - 1; i >= SHIFT; --i) x[i] = take ? x[i - SHIFT] : x[i];
  }
}

// The state of the final permutation: lanes [0, d) take the compressed
// children, lanes [d, 2d) the injection's lanes [0, d), lanes [2d, T) keep
// the injection's own. The move by a run-time d is a barrel shift built
// from compile-time shifts by 1, 2, 4 and 8, each taken when its bit of d is
// set (d <= T / 2 <= 12), so no lane is ever indexed with a run-time value.
// `compressed` holds lanes [0, H) of the compressed state, H >= d.
// Requires 2d <= T.
template <class S, int T, int H>
__host__ __device__ __forceinline__ void join_node_state(S (&injected)[T], const S (&compressed)[H], uint32_t d) {
  S shifted[T];
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) shifted[i] = injected[i];
  shift_up_if<1>(shifted, (d & 1u) != 0);
  shift_up_if<2>(shifted, (d & 2u) != 0);
  shift_up_if<4>(shifted, (d & 4u) != 0);
  shift_up_if<8>(shifted, (d & 8u) != 0);
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) >= d && uint32_t(i) < 2 * d) injected[i] = shifted[i];
POSEIDON2_UNROLL
  for (int i = 0; i < H; ++i)
    if (uint32_t(i) < d) injected[i] = compressed[i];
}

}  // namespace detail

// The first record's height H sets the layer size N = next_pow_of_two(H) and
// is read even when number_of_matrices is 0. Nodes below H inject their row;
// nodes H <= i < N only compress. prev_layer holds 2N digests and next_layer
// receives N, digest_len elements each; requires 2 * digest_len <= T. C is
// the constants parameter, as for hash_many_kernel.
//
// The node index is the 32-bit thread index read as unsigned: read as signed,
// threads from 2^31 on would pass the bound as negative nodes and address
// memory before the layers.
//
// The compression, every chunk of the injection and the final permutation
// run through one point of use of the permutation, so the kernel holds one
// copy of it; between the compression and the rest only the lanes the join
// can take (d <= T / 2) are kept.
template <class S, int T, class C>
__host__ __device__ POSEIDON2_THREAD_BODY void compress_and_inject_thread(const matrix::Matrix<S>* matrices,
                                                                          uint32_t number_of_matrices,
                                                                          const S* prev_layer, S* next_layer,
                                                                          uint32_t rate, uint32_t digest_len,
                                                                          const C& constants) {
  const uint64_t node = uint32_t(blockIdx.x * blockDim.x + threadIdx.x);
  const uint64_t height = matrices[0].height;
  const uint64_t layer_size = next_pow_of_two(uint32_t(height));
  if (node >= layer_size) return;

  constexpr int H = T / 2;
  S state[T];
  S compressed[H];
  load_prefix<S, T>(state, prev_layer + children_offset(node, digest_len), 2 * digest_len);
  const bool injects = node < height;
  AbsorbCursor at;
  enum { compress, inject, final_permutation } step = compress;
  for (;;) {
    permute<S, T>(state, constants);
    if (step == final_permutation) break;
    if (step == compress) {
      // A padding node's state stays all zero, so the join leaves it the
      // compressed children followed by zeros.
POSEIDON2_UNROLL
      for (int i = 0; i < H; ++i) compressed[i] = state[i];
POSEIDON2_UNROLL
      for (int i = 0; i < T; ++i) state[i] = S::zero();
      step = inject;
    }
    if (injects && next_chunk<S, T>(state, matrices, number_of_matrices, node, rate, at, ElementItself{})) continue;
    detail::join_node_state<S, T>(state, compressed, digest_len);
    step = final_permutation;
  }
  store_prefix<S, T>(state, next_layer + node_offset(node, digest_len), digest_len);
}

template <class S, int T, class C = Poseidon2Constants<S>>
__global__ void POSEIDON2_KERNEL_BOUNDS(T)
    compress_and_inject_kernel(const matrix::Matrix<S>* matrices, uint32_t number_of_matrices, const S* prev_layer,
                               S* next_layer, uint32_t rate, uint32_t digest_len, const C constants) {
  compress_and_inject_thread<S, T>(matrices, number_of_matrices, prev_layer, next_layer, rate, digest_len,
                                   thread_constants(constants));
}

// The kernel's block body on the cpu device. Launches name it under both
// compilers; its definition, cpu/compress_and_inject.h, is host code and is included for
// the host compiler only.
template <class S, int T, class C = Poseidon2Constants<S>>
struct CompressAndInjectBlock;

}  // namespace poseidon2

#ifndef __CUDACC__
#include "poseidon2/cpu/compress_and_inject.h"
#endif
