// The S-box exponents the library accepts: the one list the parameter checks
// and the kernels' fixed instances (kernels/variants.h) are derived from
// (cmake/registry.cmake reads it from this file for the instance count).
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <type_traits>
#include <utility>

namespace poseidon2 {

inline constexpr int32_t supported_alphas[] = {3, 5, 7, 11};

constexpr bool is_supported_alpha(int64_t alpha) {
  for (size_t i = 0; i < std::size(supported_alphas); ++i)
    if (int64_t(supported_alphas[i]) == alpha) return true;
  return false;
}

namespace detail {
template <class F, size_t... I>
bool with_alpha(int64_t alpha, F&& f, std::index_sequence<I...>) {
  return ((alpha == supported_alphas[I] ? (f(std::integral_constant<int, int(supported_alphas[I])>{}), true)
                                        : false) ||
          ...);
}
}  // namespace detail

// f(std::integral_constant<int, alpha>) when alpha is an accepted exponent,
// chosen once; false, with f not called, for any other. Host code only.
template <class F>
bool with_alpha(int64_t alpha, F&& f) {
  return detail::with_alpha(alpha, f, std::make_index_sequence<std::size(supported_alphas)>{});
}

}  // namespace poseidon2
