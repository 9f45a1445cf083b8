// The S-box exponents the library accepts: the one list the parameter checks
// and the kernels' fixed instances (kernels/variants.h) are derived from
// (cmake/registry.cmake reads it from this file for the instance count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace poseidon2 {

inline constexpr int32_t supported_alphas[] = {3, 5, 7, 11};

constexpr bool is_supported_alpha(int64_t alpha) {
  for (size_t i = 0; i < std::size(supported_alphas); ++i)
    if (int64_t(supported_alphas[i]) == alpha) return true;
  return false;
}

}  // namespace poseidon2
