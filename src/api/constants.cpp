// The supported widths and the built-in sets as public plain data: the
// engine's one list of widths and its static tables, viewed as 32-bit words.
#include <m31_poseidon2/constants.hpp>

#include <iterator>
#include <vector>

#include "bridge.h"
#include "gpu-utils/error.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/widths.h"

namespace m31p2 {

std::vector<uint32_t> supported_widths() {
  return std::vector<uint32_t>(std::begin(poseidon2::supported_widths), std::end(poseidon2::supported_widths));
}

bool is_supported_width(uint32_t width) noexcept { return poseidon2::is_supported_width(width); }

BuiltinParameters builtin_parameters(uint32_t width) {
  const poseidon2::Poseidon2Constants<m31::M31> set = poseidon2_constants_m31::builtin_record(int(width));
  if (set.width == 0)
    argument_error(poseidon2::unsupported_width_text("builtin_parameters").c_str(), "builtin_parameters", M31_HERE);
  // Some tables hold more constants than the rounds read; the rounds read a prefix.
  return BuiltinParameters{width,
                           uint32_t(set.alpha),
                           uint32_t(set.internal_rounds),
                           uint32_t(set.external_rounds),
                           bridge::words(set.round_constants),
                           uint64_t(width) * uint32_t(set.external_rounds) + uint32_t(set.internal_rounds),
                           bridge::words(set.internal_matrix_diag)};
}

}  // namespace m31p2
