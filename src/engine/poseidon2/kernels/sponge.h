// Moving lanes between memory and a sponge state, and absorbing one row of a
// matrix set into it: the procedures the kernels share. The lane loops run
// over the compile-time width with a predicate per lane, so the state is
// never indexed with a run-time value and stays in registers.
#pragma once

#include <cstdint>
#include <type_traits>

#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/permutation.h"
#include "poseidon2/unroll.h"

namespace poseidon2 {

namespace detail {

// On the device, records whose length is a multiple of 4 and whose start is
// 16-byte aligned move as 128-bit words: a warp's request then touches at
// most twice the sectors of the data it moves, where 32-bit moves of records
// a sector or more apart touch a sector per lane for 4 bytes each.
template <int T>
__host__ __device__ __forceinline__ bool moves_in_quads(const void* records, uint32_t len) {
#ifdef __CUDA_ARCH__
  return T % 4 == 0 && len % 4 == 0 && (reinterpret_cast<uintptr_t>(records) & 15) == 0;
#else
  (void)records;
  (void)len;
  return false;
#endif
}

}  // namespace detail

// state = (src[0], ..., src[len - 1], 0, ..., 0) for len <= T.
template <class S, int T>
__host__ __device__ __forceinline__ void load_prefix(S (&state)[T], const S* src, uint32_t len) {
#ifdef __CUDA_ARCH__
  if constexpr (T % 4 == 0) {
    if (detail::moves_in_quads<T>(src, len)) {
      POSEIDON2_UNROLL
      for (int q = 0; q < T / 4; ++q) {
        uint4 v = make_uint4(0, 0, 0, 0);
        if (uint32_t(4 * q) < len) v = reinterpret_cast<const uint4*>(src)[q];
        state[4 * q] = S::from_u32(v.x);
        state[4 * q + 1] = S::from_u32(v.y);
        state[4 * q + 2] = S::from_u32(v.z);
        state[4 * q + 3] = S::from_u32(v.w);
      }
      return;
    }
  }
#endif
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) state[i] = uint32_t(i) < len ? src[i] : S::zero();
}

// dst[0, len) = state[0, len) for len <= T.
template <class S, int T>
__host__ __device__ __forceinline__ void store_prefix(const S (&state)[T], S* dst, uint32_t len) {
#ifdef __CUDA_ARCH__
  if constexpr (T % 4 == 0) {
    if (detail::moves_in_quads<T>(dst, len)) {
      POSEIDON2_UNROLL
      for (int q = 0; q < T / 4; ++q)
        if (uint32_t(4 * q) < len)
          reinterpret_cast<uint4*>(dst)[q] = make_uint4(state[4 * q].value(), state[4 * q + 1].value(),
                                                        state[4 * q + 2].value(), state[4 * q + 3].value());
      return;
    }
  }
#endif
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) < len) dst[i] = state[i];
}

// The lane value of an element of a scalar state: the element itself.
struct ElementItself {
  template <class S>
  __host__ __device__ __forceinline__ S operator()(const S* element, uint64_t) const {
    return *element;
  }
};

// state[first + j] = lane_value(values + j, stride) for j < count, lanes
// below T only. On the device a predicate per compile-time lane keeps the
// state out of local memory; the host indexes the lanes, which for packed
// states is one vector move per lane instead of T selects.
template <class E, int T, class S, class LaneValue>
__host__ __device__ __forceinline__ void overwrite_lanes(E (&state)[T], uint32_t first, uint32_t count,
                                                         const S* values, uint64_t stride,
                                                         const LaneValue& lane_value) {
#ifdef __CUDA_ARCH__
  // The elements themselves, starting at a lane that is a multiple of 4: the
  // run moves in 128-bit words where it may.
  if constexpr (std::is_same_v<LaneValue, ElementItself> && T % 4 == 0) {
    if (first % 4 == 0 && detail::moves_in_quads<T>(values, count)) {
      const uint4* quads = reinterpret_cast<const uint4*>(values - first);
      POSEIDON2_UNROLL
      for (int q = 0; q < T / 4; ++q) {
        if (uint32_t(4 * q) - first < count) {
          const uint4 v = quads[q];
          state[4 * q] = S::from_u32(v.x);
          state[4 * q + 1] = S::from_u32(v.y);
          state[4 * q + 2] = S::from_u32(v.z);
          state[4 * q + 3] = S::from_u32(v.w);
        }
      }
      return;
    }
  }
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) - first < count) state[i] = lane_value(values + (uint32_t(i) - first), stride);
#else
  for (uint32_t j = 0; j < count && first + j < uint32_t(T); ++j) state[first + j] = lane_value(values + j, stride);
#endif
}

// Where the absorption of a row stands: the record and its next column.
// Value-initialised where it starts (`AbsorbCursor at{}`): no member
// initialisers, so its constructor stays trivial and emits no symbol that the
// SIMD paths' objects would share in unoptimised builds.
struct AbsorbCursor {
  uint32_t matrix;
  uint64_t column;
};

// The next chunk of the sponge schedule of one row of a matrix set: the
// row's elements, taken record after record with record boundaries ignored,
// overwrite lanes 0, 1, ... until `rate` lanes are written or the row has no
// more elements. Returns whether any lane was written: the chunk is then
// permuted, whole or not. Lanes the last chunk does not reach enter that
// permutation as they are: no padding, no length, no clearing. Records of
// width 0 are skipped without reading their values. Requires 1 <= rate <= T,
// and at least row + 1 rows in every absorbed record.
//
// lane_value(element, width) is the lane value E of the row's element at
// `element` in a record of `width` columns (the stride between rows): the
// element itself for a scalar state, or the column of consecutive rows for a
// packed one, whose rows all follow the same schedule.
template <class E, int T, class S, class LaneValue>
__host__ __device__ __forceinline__ bool next_chunk(E (&state)[T], const matrix::Matrix<S>* matrices,
                                                    uint32_t number_of_matrices, uint64_t row, uint32_t rate,
                                                    AbsorbCursor& at, const LaneValue& lane_value) {
  uint32_t position = 0;
  while (position < rate && at.matrix < number_of_matrices) {
    const uint64_t width = matrices[at.matrix].width;
    if (at.column >= width) {
      ++at.matrix;
      at.column = 0;
      continue;
    }
    const uint64_t left = width - at.column;
    const uint32_t count = left < rate - position ? uint32_t(left) : rate - position;
    overwrite_lanes<E, T>(state, position, count, matrices[at.matrix].values + width * row + at.column, width,
                          lane_value);
    position += count;
    at.column += count;
  }
  return position != 0;
}

// The sponge schedule of one row: every chunk of next_chunk, permuted. One
// point of use of the permutation, so a kernel holds one copy of it.
template <class E, int T, class S, class C, class LaneValue>
__host__ __device__ __forceinline__ void absorb(E (&state)[T], const matrix::Matrix<S>* matrices,
                                                uint32_t number_of_matrices, uint64_t row, uint32_t rate,
                                                const C& constants, const LaneValue& lane_value) {
  AbsorbCursor at{};
  while (next_chunk<E, T>(state, matrices, number_of_matrices, row, rate, at, lane_value))
    permute<E, T>(state, constants);
}

// Absorbs row `row` of the first number_of_matrices records into `state`.
template <class S, int T, class C>
__host__ __device__ __forceinline__ void absorb_row(S (&state)[T], const matrix::Matrix<S>* matrices,
                                                    uint32_t number_of_matrices, uint64_t row, uint32_t rate,
                                                    const C& constants) {
  absorb<S, T>(state, matrices, number_of_matrices, row, rate, constants, ElementItself{});
}

}  // namespace poseidon2
