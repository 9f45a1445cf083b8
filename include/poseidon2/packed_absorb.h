// absorb_row (poseidon2/absorb.h) for `rows` consecutive rows at once, one
// row per vector lane. Every row of a matrix set has the same widths, so the
// absorb position and the permutation points are the same for all of them:
// only the addresses differ. Host-only: the cpu device's block bodies use it.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "matrix/matrix.h"
#include "poseidon2/packed_state_io.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {
namespace packed {

// Lanes [rows, K) absorb zeros and are permuted like the others; callers
// ignore or clear them. Reads only rows [first_row, first_row + rows).
template <class P, int T>
inline void absorb_rows(P (&state)[T], const matrix::Matrix<M31>* matrices, uint32_t number_of_matrices,
                        uint64_t first_row, int rows, uint32_t rate, const Poseidon2Constants<M31>& constants) {
  uint32_t position = 0;
  for (uint32_t m = 0; m < number_of_matrices; ++m) {
    const uint64_t width = matrices[m].width;
    if (width == 0) continue;
    const M31* values = matrices[m].values + width * first_row;
    for (uint64_t column = 0; column < width; ++column) {
      const P v = load_column<P>(values + column, width, rows);
      // A position past the state writes nothing, as overwrite_lane does.
      if (position < uint32_t(T)) state[position] = v;
      if (++position == rate) {
        permute<P, T>(state, constants);
        position = 0;
      }
    }
  }
  if (position != 0) permute<P, T>(state, constants);
}

}  // namespace packed
}  // namespace poseidon2
