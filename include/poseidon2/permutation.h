// The Poseidon2 permutation of one state of T lanes, and the parameter record
// every kernel receives by value. One template over the lane type E (the
// scalar field element or a packed vector of them) and the width T.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"

namespace poseidon2 {

constexpr int32_t EXTERNAL_ROUNDS_DEFAULT = 8;

enum MdsType : int32_t { STANDARD_M4 = 0, CIRCULANT_M4 = 1 };
enum DiffusionStrategy : int32_t { STANDARD_DIFFUSION = 0, ALTERNATE_DIFFUSION = 1 };

// Parameters of one permutation instance. Both pointers address one device
// block (the diagonal first, the round constants after it) owned by the record
// that filled it; by-value copies own nothing.
template <class S>
struct Poseidon2Constants {
  int32_t width;
  int32_t alpha;
  int32_t internal_rounds;
  int32_t external_rounds;
  S* round_constants = nullptr;
  S* internal_matrix_diag = nullptr;
  MdsType mds_type;
  DiffusionStrategy diffusion;
};

// TODO(permutation): permute<E, T, S>(E (&state)[T], const Poseidon2Constants<S>& c)

}  // namespace poseidon2
