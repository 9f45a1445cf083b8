// One layer of a binary hash tree over matrices: thread i compresses the
// previous layer's digests 2i and 2i + 1, injects row i of the matrix set
// into a second state, and permutes the two joined into the digest of node i.
#pragma once

#include <cstdint>
#include <utility>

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

// Lanes [D, 2D) take lanes [0, D) when `take` is set.
template <int D, class S, int T>
__host__ __device__ __forceinline__ void move_up_if(S (&x)[T], bool take) {
POSEIDON2_UNROLL
  for (int j = 0; j < D; ++j) x[D + j] = take ? x[j] : x[D + j];
}

template <class S, int T, int... K>
__host__ __device__ __forceinline__ void move_up(S (&x)[T], uint32_t d, std::integer_sequence<int, K...>) {
  (move_up_if<K + 1>(x, d == uint32_t(K + 1)), ...);
}

// Lanes [d, 2d) take lanes [0, d), a move up by d, for d <= T / 2; the
// other lanes keep their values (d = 0 moves nothing). One select per lane
// and distance, every lane index a compile-time constant (a run-time index
// would put the state in local memory), and no second copy of the state:
// for one d the lanes read, [0, d), and the lanes written, [d, 2d), are apart.
template <class S, int T>
__host__ __device__ __forceinline__ void move_up(S (&x)[T], uint32_t d) {
  move_up(x, d, std::make_integer_sequence<int, T / 2>{});
}

// The lanes of the compression that the final state takes (d <= T / 2), set
// aside while the row is injected: held in registers through the
// injection's permutations they would cost occupancy. On the device each
// thread keeps them in its own column of a block-wide array in shared
// memory, where no other thread reads, so no barrier is needed (the launch
// bounds cap a block at kThreadsPerBlock threads, so every thread has a
// column, whatever the block's shape); a host thread keeps them in the
// object itself.
template <class S, int N>
class SetAsideLanes {
 public:
  template <int T>
  __host__ __device__ __forceinline__ void keep(const S (&state)[T]) {
POSEIDON2_UNROLL
    for (int i = 0; i < N; ++i) lane(i) = state[i];
  }
  // state[i] = kept lane i for i < d.
  template <int T>
  __host__ __device__ __forceinline__ void restore(S (&state)[T], uint32_t d) {
POSEIDON2_UNROLL
    for (int i = 0; i < N; ++i)
      if (uint32_t(i) < d) state[i] = lane(i);
  }

 private:
#ifdef __CUDA_ARCH__
  __device__ __forceinline__ S& lane(int i) {
    __shared__ S lanes[N][kThreadsPerBlock];
    return lanes[i][threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z)];
  }
#else
  S& lane(int i) { return lanes_[i]; }
  // Zeroed, though keep() always comes first: the compiler cannot tell.
  S lanes_[N] = {};
#endif
};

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
// copy of it.
template <class S, int T, class C>
__host__ __device__ POSEIDON2_THREAD_BODY void compress_and_inject_thread(const matrix::Matrix<S>* matrices,
                                                                          uint32_t number_of_matrices,
                                                                          const S* prev_layer, S* next_layer,
                                                                          uint32_t rate, uint32_t digest_len,
                                                                          const C& constants) {
  // 32 bits, widened where it addresses: one register through the loop.
  const uint32_t node = item_index();
  const uint64_t height = matrices[0].height;
  const uint64_t layer_size = next_pow_of_two(uint32_t(height));
  if (node >= layer_size) return;

  S state[T];
  detail::SetAsideLanes<S, T / 2> compressed;
  load_prefix<S, T>(state, prev_layer + children_offset(node, digest_len), 2 * digest_len);
  // The step the loop is at lives in the cursor's column, one register less
  // through the permutations: two marks no column of a record reaches, for
  // the compression and the final permutation. A padding node starts the
  // injection past the last record and so absorbs nothing; the height is
  // read again for that rather than held through the compression.
  constexpr uint64_t kCompressing = ~uint64_t(0), kFinal = ~uint64_t(0) - 1;
  AbsorbCursor at{};
  at.column = kCompressing;
  for (;;) {
    permute<S, T>(state, constants);
    if (at.column == kFinal) break;
    if (at.column == kCompressing) {
      // A padding node's state stays all zero, so the final state is the
      // compressed children followed by zeros.
      compressed.keep(state);
POSEIDON2_UNROLL
      for (int i = 0; i < T; ++i) state[i] = S::zero();
      at.matrix = node < matrices[0].height ? 0 : number_of_matrices;
      at.column = 0;
    }
    if (next_chunk<S, T>(state, matrices, number_of_matrices, node, rate, at, ElementItself{})) continue;
    // The final state: the compressed children, the injection's lanes
    // [0, d) after them, its lanes from 2d on as they are.
    detail::move_up<S, T>(state, digest_len);
    compressed.restore(state, digest_len);
    at.column = kFinal;
  }
  store_prefix<S, T>(state, next_layer + node_offset(node, digest_len), digest_len);
}

template <class S, int T, class C = Poseidon2Constants<S>>
__global__ void POSEIDON2_KERNEL_BOUNDS(T, is_variant_constants<C>::value)
    compress_and_inject_kernel(const matrix::Matrix<S>* matrices, uint32_t number_of_matrices, const S* prev_layer,
                               S* next_layer, uint32_t rate, uint32_t digest_len, const C constants) {
  compress_and_inject_thread<S, T>(matrices, number_of_matrices, prev_layer, next_layer, rate, digest_len,
                                   thread_constants(constants));
}

// The kernel's block body on the cpu device. Launches name it under both
// compilers; its definition, cpu/compress_and_inject.h, is host code and is included for
// the host compiler only.
template <class S, int T>
struct CompressAndInjectBlock;

}  // namespace poseidon2

#ifndef __CUDACC__
#include "poseidon2/cpu/compress_and_inject.h"
#endif
