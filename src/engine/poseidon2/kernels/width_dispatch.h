// The single switch from a run-time width to the compile-time width of a
// kernel instance.
#pragma once

#include <cstdint>

#include "poseidon2/widths.h"

namespace poseidon2 {

// Calls f(Width<T>{}) for a supported width and returns true; false otherwise.
template <class F>
bool with_width(uint32_t width, F&& f) {
  bool supported = false;
  for_each_width([&](auto w) {
    if (uint32_t(decltype(w)::value) == width) {
      supported = true;
      f(w);
    }
  });
  return supported;
}

}  // namespace poseidon2
