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

// state[lane] = value for a run-time lane < T. A predicate per compile-time
// lane keeps the state out of local memory; a lane >= T writes nothing.
template <class S, int T>
__host__ __device__ __forceinline__ void overwrite_lane(S (&state)[T], uint32_t lane, S value) {
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) == lane) state[i] = value;
}

// Absorbing one row of a matrix set: the row's elements, taken record after
// record with record boundaries ignored, overwrite the lanes from position 0
// on, and the state is permuted whenever `rate` lanes have been written; then
// it is permuted once more if the last chunk is partial. Lanes the last chunk
// does not reach enter that permutation as they are: no padding, no length,
// no clearing. Records of width 0 are skipped without reading their values
// and leave the position where it was. Requires 1 <= rate <= T whenever an
// element is absorbed, and at least row + 1 rows in every absorbed record.
template <class S, int T>
__host__ __device__ __forceinline__ void absorb_row(S (&state)[T], const matrix::Matrix<S>* matrices,
                                                    uint32_t number_of_matrices, uint64_t row, uint32_t rate,
                                                    const Poseidon2Constants<S>& constants) {
  uint32_t position = 0;
  for (uint32_t m = 0; m < number_of_matrices; ++m) {
    const uint64_t width = matrices[m].width;
    if (width == 0) continue;
    const S* values = matrices[m].values + width * row;
    for (uint64_t column = 0; column < width; ++column) {
      overwrite_lane<S, T>(state, position, values[column]);
      if (++position == rate) {
        permute<S, T>(state, constants);
        position = 0;
      }
    }
  }
  if (position != 0) permute<S, T>(state, constants);
}

}  // namespace poseidon2
