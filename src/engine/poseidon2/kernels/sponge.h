// Moving lanes between memory and a sponge state, and absorbing one row of a
// matrix set into it: the procedures the kernels share. The lane loops run
// over the compile-time width with a predicate per lane, so the state is
// never indexed with a run-time value and stays in registers.
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "poseidon2/permutation.h"
#include "poseidon2/unroll.h"

namespace poseidon2 {

// state = (src[0], ..., src[len - 1], 0, ..., 0) for len <= T.
template <class S, int T>
__host__ __device__ __forceinline__ void load_prefix(S (&state)[T], const S* src, uint32_t len) {
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) state[i] = uint32_t(i) < len ? src[i] : S::zero();
}

// dst[0, len) = state[0, len) for len <= T.
template <class S, int T>
__host__ __device__ __forceinline__ void store_prefix(const S (&state)[T], S* dst, uint32_t len) {
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) < len) dst[i] = state[i];
}

// state[lane] = value for a run-time lane < T; a lane >= T writes nothing.
// On the device a predicate per compile-time lane keeps the state out of
// local memory; the host indexes the lane, which for packed states is one
// vector move instead of T selects.
template <class E, int T>
__host__ __device__ __forceinline__ void overwrite_lane(E (&state)[T], uint32_t lane, const E& value) {
#ifdef __CUDA_ARCH__
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) == lane) state[i] = value;
#else
  if (lane < uint32_t(T)) state[lane] = value;
#endif
}

// The sponge schedule of one row of a matrix set: the row's elements, taken
// record after record with record boundaries ignored, overwrite the lanes
// from position 0 on, and the state is permuted whenever `rate` lanes have
// been written; then it is permuted once more if the last chunk is partial.
// Lanes the last chunk does not reach enter that permutation as they are: no
// padding, no length, no clearing. Records of width 0 are skipped without
// reading their values and leave the position where it was. Requires
// 1 <= rate <= T whenever an element is absorbed, and at least row + 1 rows
// in every absorbed record.
//
// lane_value(element, width) is the lane value E of the row's element at
// `element` in a record of `width` columns (the stride between rows): the
// element itself for a scalar state, or the column of consecutive rows for a
// packed one, whose rows all follow the same schedule.
template <class E, int T, class S, class LaneValue>
__host__ __device__ __forceinline__ void absorb(E (&state)[T], const matrix::Matrix<S>* matrices,
                                                uint32_t number_of_matrices, uint64_t row, uint32_t rate,
                                                const Poseidon2Constants<S>& constants, const LaneValue& lane_value) {
  uint32_t position = 0;
  for (uint32_t m = 0; m < number_of_matrices; ++m) {
    const uint64_t width = matrices[m].width;
    if (width == 0) continue;
    const S* values = matrices[m].values + width * row;
    for (uint64_t column = 0; column < width; ++column) {
      overwrite_lane<E, T>(state, position, lane_value(values + column, width));
      if (++position == rate) {
        permute<E, T>(state, constants);
        position = 0;
      }
    }
  }
  if (position != 0) permute<E, T>(state, constants);
}

struct ElementItself {
  template <class S>
  __host__ __device__ __forceinline__ S operator()(const S* element, uint64_t) const {
    return *element;
  }
};

// Absorbs row `row` of the first number_of_matrices records into `state`.
template <class S, int T>
__host__ __device__ __forceinline__ void absorb_row(S (&state)[T], const matrix::Matrix<S>* matrices,
                                                    uint32_t number_of_matrices, uint64_t row, uint32_t rate,
                                                    const Poseidon2Constants<S>& constants) {
  absorb<S, T>(state, matrices, number_of_matrices, row, rate, constants, ElementItself{});
}

}  // namespace poseidon2
