// The single switch from a run-time width to the compile-time width of a
// kernel instance.
#pragma once

#include <cstdint>
#include <type_traits>

namespace poseidon2 {

template <int T>
using Width = std::integral_constant<int, T>;

// Calls f(Width<T>{}) for a supported width and returns true; false otherwise.
template <class F>
bool with_width(uint32_t width, F&& f) {
  switch (width) {
    case 2: f(Width<2>{}); return true;
    case 3: f(Width<3>{}); return true;
    case 4: f(Width<4>{}); return true;
    case 8: f(Width<8>{}); return true;
    case 12: f(Width<12>{}); return true;
    case 16: f(Width<16>{}); return true;
    case 20: f(Width<20>{}); return true;
    case 24: f(Width<24>{}); return true;
    default: return false;
  }
}

}  // namespace poseidon2
