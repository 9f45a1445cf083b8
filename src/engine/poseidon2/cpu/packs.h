// The cpu device's block bodies compute K consecutive GPU threads (K the
// packed width) side by side as one packed state: lane s of vector i is lane
// i of thread s's state. This header walks a block pack by pack and moves
// records between memory and packed states, with the run-time lengths and
// strides of the kernels. Only the first `count` records of a pack are read
// or written, so a partial pack at the end of a batch touches nothing past
// it; vector lanes of absent records are zero. Everything here is a template
// over the packed type, or inlined, so each SIMD path has its own copies (see
// simd_paths.h). Host-only: it reads the coordinates the cpu runtime sets
// before each block.
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "fields/m31.h"
#include "fields/packed/packed_m31.h"
#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "poseidon2/kernels/sponge.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {
namespace packed {

using m31::M31;

// pack(first, count) for the indices of the block below `bound`, K
// at a time; count < K only for the last pack.
template <int K, class Pack>
__forceinline__ void for_each_pack(uint64_t bound, const Pack& pack) {
  const uint64_t first = uint64_t(blockIdx.x) * blockDim.x;
  const uint64_t end = first + blockDim.x < bound ? first + blockDim.x : bound;
  for (uint64_t i = first; i < end; i += K) pack(i, end - i < K ? int(end - i) : K);
}

// (column[0], column[stride], ...) for the first count lanes, zero beyond.
template <class P>
inline P load_column(const M31* column, uint64_t stride, int count) {
  alignas(64) M31 lanes[P::WIDTH];
  for (int s = 0; s < P::WIDTH; ++s) lanes[s] = s < count ? column[s * stride] : M31::zero();
  return P::load(lanes);
}

// f(std::integral_constant<int, L>()) for the multiple of four L <= T that
// equals len; false, with f not called, when len is no such multiple.
template <class F, int... Q>
__forceinline__ bool with_length_of_quads(uint32_t len, F& f, std::integer_sequence<int, Q...>) {
  return ((len == uint32_t(4 * (Q + 1)) && (f(std::integral_constant<int, 4 * (Q + 1)>()), true)) || ...);
}
template <int T, class F>
__forceinline__ bool with_length_of_quads(uint32_t len, F&& f) {
  return with_length_of_quads(len, f, std::make_integer_sequence<int, T / 4>());
}

// v[i] = (records[i], records[len + i], ...) for i < min(len, T): records of
// len lanes back to back, as the kernels read them; the other vectors are
// zero. A length that is a multiple of four moves by the packed type's
// transposes (load_states), as the permutation path does; other lengths lane
// by lane.
template <class P, int T>
__forceinline__ void load_records(P (&v)[T], const M31* records, uint32_t len, int count) {
  const auto transposed = [&](auto length) {
    constexpr int L = decltype(length)::value;
    P u[L];
    // A whole pack, the usual case, as a constant count: the transposes
    // then test no record for presence.
    if (count == P::WIDTH)
      load_states(u, records, P::WIDTH);
    else
      load_states(u, records, count);
    for (int i = 0; i < L; ++i) v[i] = u[i];
    for (int i = L; i < T; ++i) v[i] = P(M31::zero());
  };
  if (with_length_of_quads<T>(len, transposed)) return;
  for (int i = 0; i < T; ++i) v[i] = uint32_t(i) < len ? load_column<P>(records + i, len, count) : P(M31::zero());
}

// records[s * len + i] = lane s of v[i] for i < min(len, T), s < count: the
// inverse of load_records for the first len vectors.
template <class P, int T>
__forceinline__ void store_records(const P (&v)[T], M31* records, uint32_t len, int count) {
  const auto transposed = [&](auto length) {
    constexpr int L = decltype(length)::value;
    P u[L];
    for (int i = 0; i < L; ++i) u[i] = v[i];
    if (count == P::WIDTH)
      store_states(u, records, P::WIDTH);
    else
      store_states(u, records, count);
  };
  if (with_length_of_quads<T>(len, transposed)) return;
  alignas(64) M31 column[P::WIDTH];
  for (int i = 0; i < T && uint32_t(i) < len; ++i) {
    v[i].store(column);
    for (int s = 0; s < count; ++s) records[s * uint64_t(len) + i] = column[s];
  }
}

// Asks the cache for records [first, first + K) of len lanes at `records`,
// a few packs ahead of their loads: measured 1-3 % faster on one core than
// leaving it to the hardware prefetchers. Only addresses are formed, and
// none is read, so the records may lie past the end of the buffer.
template <class P>
__forceinline__ void prefetch_records(const M31* records, uint64_t first, uint32_t len) {
  const uintptr_t start = reinterpret_cast<uintptr_t>(records) + first * len * sizeof(M31);
  for (uintptr_t b = 0; b < uintptr_t(P::WIDTH) * len * sizeof(M31); b += 64)
    __builtin_prefetch(reinterpret_cast<const void*>(start + b));
}

// Zeroes vector lanes [count, K) of every lane of the state.
template <class P, int T>
inline void clear_lanes_from(P (&v)[T], int count) {
  alignas(64) M31 lanes[P::WIDTH];
  for (int i = 0; i < T; ++i) {
    v[i].store(lanes);
    for (int s = count; s < P::WIDTH; ++s) lanes[s] = M31::zero();
    v[i] = P::load(lanes);
  }
}

// absorb_row (kernels/sponge.h) for `rows` consecutive rows at once, one row
// per vector lane: every row of a matrix set has the same widths, so the
// absorb position and the permutation points are the same for all of them,
// and only the addresses differ. Lanes [rows, K) absorb zeros and are
// permuted like the others; callers ignore or clear them. Reads only rows
// [first_row, first_row + rows).
template <class P>
struct ColumnOfRows {
  int rows;
  P operator()(const M31* element, uint64_t width) const { return load_column<P>(element, width, rows); }
};

template <class P, int T>
inline void absorb_rows(P (&state)[T], const matrix::Matrix<M31>* matrices, uint32_t number_of_matrices,
                        uint64_t first_row, int rows, uint32_t rate, const Poseidon2Constants<M31>& constants) {
  absorb<P, T>(state, matrices, number_of_matrices, first_row, rate, constants, ColumnOfRows<P>{rows});
}

}  // namespace packed
}  // namespace poseidon2
