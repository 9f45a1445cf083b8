// Absorbing one row of a matrix set into a sponge state: the row's elements,
// taken record after record with record boundaries ignored, overwrite the
// lanes from position 0 on, and the state is permuted whenever `rate` lanes
// have been written. Both matrix kernels use this one procedure.
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "poseidon2/permutation.h"
#include "poseidon2/unroll.h"

namespace poseidon2 {

// state[lane] = value for a run-time lane < T. A predicate per compile-time
// lane keeps the state out of local memory; a lane >= T writes nothing.
template <class S, int T>
__host__ __device__ __forceinline__ void overwrite_lane(S (&state)[T], uint32_t lane, S value) {
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) == lane) state[i] = value;
}

// Absorbs row `row` of the first number_of_matrices records into `state`,
// then permutes once more if the last chunk is partial. Lanes the last chunk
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
