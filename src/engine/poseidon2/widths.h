// The state widths the library supports: the one list the kernel instances,
// the cpu bodies' tables, the built-in sets, the error reports and the tests
// are derived from (CMake and tools/gen_m31_parameters.py read it from this
// file, Python through m31_poseidon2_supported_widths). The linear layers
// exist for widths 2 and 3 and for multiples of 4 up to 24.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <type_traits>
#include <utility>

namespace poseidon2 {

inline constexpr uint32_t supported_widths[] = {2, 3, 4, 8, 12, 16, 20, 24};

template <int T>
using Width = std::integral_constant<int, T>;

// The position of `width` in the list, or -1 for a width without kernels.
constexpr int width_index(int64_t width) {
  for (size_t i = 0; i < std::size(supported_widths); ++i)
    if (int64_t(supported_widths[i]) == width) return int(i);
  return -1;
}

constexpr bool is_supported_width(int64_t width) { return width_index(width) >= 0; }

namespace detail {
template <class F, size_t... I>
constexpr void for_each_width(F& f, std::index_sequence<I...>) {
  (f(Width<int(supported_widths[I])>{}), ...);
}
}  // namespace detail

// Calls f(Width<T>{}) for every supported width T, in ascending order.
template <class F>
constexpr void for_each_width(F&& f) {
  detail::for_each_width(f, std::make_index_sequence<std::size(supported_widths)>{});
}

// "[2, 3, 4, 8, 12, 16, 20, 24]": the list as the error reports write it.
inline std::string supported_widths_text() {
  std::string text = "[";
  for (size_t i = 0; i < std::size(supported_widths); ++i)
    text += (i == 0 ? "" : ", ") + std::to_string(supported_widths[i]);
  return text + "]";
}

// "<subject>: #width must be one of [2, 3, 4, 8, 12, 16, 20, 24]", the text
// with which the error reports refuse a width.
inline std::string unsupported_width_text(const char* subject) {
  return std::string(subject) + ": #width must be one of " + supported_widths_text();
}

}  // namespace poseidon2
