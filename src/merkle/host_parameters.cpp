// Host parameter sets: the built-in tables copied out, and the record the
// host permutation reads.
#include "merkle/host_parameters.h"

#include <cstdint>
#include <string>

#include "gpu-utils/error.h"
#include "poseidon2/alphas.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/widths.h"

namespace merkle {

// Copies the built-in tables, so the result owns its vectors. The rate and the two layer selectors
// are stored as given; the selectors are tested by check. The code relies on argument_error not
// returning, since set is read right after it.
HostParameters HostParameters::builtin(uint32_t width, uint32_t rate, poseidon2::MdsType mds_type,
                                       poseidon2::DiffusionStrategy diffusion) {
  const poseidon2_constants_m31::BuiltinSet* set = poseidon2_constants_m31::find_builtin_set(int(width));
  if (set == nullptr) {
    const std::string message =
        "width " + std::to_string(width) + " is not one of " + poseidon2::supported_widths_text();
    argument_error(message.c_str(), "HostParameters::builtin", M31_HERE);
  }
  // Some tables hold more constants than the rounds consume; the rounds read a prefix.
  const uint64_t used = uint64_t(width) * poseidon2::EXTERNAL_ROUNDS_DEFAULT + uint64_t(set->internal_rounds);
  // The prefix is one constant per lane for each external round and one for each internal round,
  // the length record demands.
  return HostParameters{width,
                        rate,
                        uint32_t(set->alpha),
                        uint32_t(set->internal_rounds),
                        uint32_t(poseidon2::EXTERNAL_ROUNDS_DEFAULT),
                        mds_type,
                        diffusion,
                        std::vector<m31::M31>(set->round_constants, set->round_constants + used),
                        std::vector<m31::M31>(set->mat_diag_m_1, set->mat_diag_m_1 + set->mat_diag_m_1_len)};
}

// Looks at the scalar fields only, never at the two vectors, so it can run on a set whose tables
// are still empty. The rate is not tested here.
void HostParameters::check(const char* function) const {
  // The empty callable does no work: the call only asks whether the dispatch knows this width.
  if (!poseidon2::with_width(width, [](auto) {})) {
    const std::string message =
        "width " + std::to_string(width) + " is not one of " + poseidon2::supported_widths_text();
    argument_error(message.c_str(), function, M31_HERE);
  }
  // The rules the device constants are created under, so that a host check
  // never runs a permutation a hasher would refuse (another alpha would skip
  // the S-box, another layer selector a layer).
  if (!poseidon2::is_supported_alpha(alpha))
    argument_error(("alpha " + std::to_string(alpha) + " is not one of [3, 5, 7, 11]").c_str(), function, M31_HERE);
  // The sum is formed in 64 bits, so it cannot wrap before the comparison. The bound also lets
  // record narrow the round counts to int32_t. For example, width 16 with 134217726 external
  // rounds gives 2147483632, which leaves room for at most 15 internal rounds.
  if (external_rounds % 2 != 0 || uint64_t(width) * (uint64_t(external_rounds) + 1) + internal_rounds > INT32_MAX) {
    const std::string message = "external rounds " + std::to_string(external_rounds) + " and internal rounds " +
                                std::to_string(internal_rounds) +
                                ": the external rounds must be even and width + width * external_rounds + "
                                "internal_rounds must not exceed 2147483647";
    argument_error(message.c_str(), function, M31_HERE);
  }
  // Both values may come from a plain integer cast to the enum, so they can hold something other
  // than the named cases.
  if ((mds_type != poseidon2::STANDARD_M4 && mds_type != poseidon2::CIRCULANT_M4) ||
      (diffusion != poseidon2::STANDARD_DIFFUSION && diffusion != poseidon2::ALTERNATE_DIFFUSION)) {
    const std::string message = "mds type " + std::to_string(int(mds_type)) + " and diffusion " +
                                std::to_string(int(diffusion)) + ": each must be 0 or 1";
    argument_error(message.c_str(), function, M31_HERE);
  }
}

// The returned record borrows the vectors' storage: this object must outlive it, and neither
// vector may be resized or replaced while it is in use.
poseidon2::Poseidon2Constants<m31::M31> HostParameters::record(const char* function) const {
  check(function);
  // The sizes must match exactly, a longer table being refused too. Width 16 with 8 external and
  // 14 internal rounds needs 16 * 8 + 14 = 142 constants and 16 diagonal elements.
  if (round_constants.size() != uint64_t(width) * external_rounds + internal_rounds ||
      internal_matrix_diag.size() != width) {
    const std::string message = "the host tables hold " + std::to_string(round_constants.size()) +
                                " round constants and " + std::to_string(internal_matrix_diag.size()) +
                                " diagonal elements; width " + std::to_string(width) + " with " +
                                std::to_string(external_rounds) + " external and " +
                                std::to_string(internal_rounds) + " internal rounds needs " +
                                std::to_string(uint64_t(width) * external_rounds + internal_rounds) + " and " +
                                std::to_string(width);
    argument_error(message.c_str(), function, M31_HERE);
  }
  poseidon2::Poseidon2Constants<m31::M31> c{};
  c.width = int32_t(width);
  c.alpha = int32_t(alpha);
  c.internal_rounds = int32_t(internal_rounds);
  c.external_rounds = int32_t(external_rounds);
  // The record's pointer fields are not const, hence the casts; the tables are meant to be read
  // only.
  c.round_constants = const_cast<m31::M31*>(round_constants.data());
  c.internal_matrix_diag = const_cast<m31::M31*>(internal_matrix_diag.data());
  c.mds_type = mds_type;
  c.diffusion = diffusion;
  return c;
}

}  // namespace merkle
