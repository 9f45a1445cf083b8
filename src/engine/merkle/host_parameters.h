// A permutation's parameters in host memory, for verifying openings on the
// host with no device: the same record the kernels get, with host tables.
#pragma once

#include <cstdint>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/export.h"
#include "poseidon2/permutation.h"

namespace merkle {

struct M31_API HostParameters {
  uint32_t width;
  uint32_t rate;
  uint32_t alpha;
  uint32_t internal_rounds;
  uint32_t external_rounds;
  poseidon2::MdsType mds_type;
  poseidon2::DiffusionStrategy diffusion;
  std::vector<m31::M31> round_constants;       // width * external_rounds + internal_rounds
  std::vector<m31::M31> internal_matrix_diag;  // width

  // The built-in set of `width`; an unsupported width is refused.
  static HostParameters builtin(uint32_t width, uint32_t rate, poseidon2::MdsType mds_type,
                                poseidon2::DiffusionStrategy diffusion);

  // Refuses (InvalidArgument, naming `function`) a width, alpha, round count
  // or layer selector the library's hashers refuse; the tables are not read.
  void check(const char* function) const;
  // The permutation record over this object's tables (valid while it lives),
  // after check() and a check of the table lengths.
  poseidon2::Poseidon2Constants<m31::M31> record(const char* function) const;
};

}  // namespace merkle
