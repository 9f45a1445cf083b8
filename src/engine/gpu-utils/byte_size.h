// Buffer sizes computed from caller numbers. A product that wraps past 2^64
// would size a small buffer (a null one for exactly 2^64) for a large region,
// so every such size is computed here, where the wrap is seen.
#pragma once

#include <cstdint>
#include <initializer_list>

namespace gpu {

// The product of `factors` in *product; false, and *product untouched, when it
// does not fit in 64 bits.
inline bool product_fits(std::initializer_list<uint64_t> factors, uint64_t* product) {
  uint64_t p = 1;
  for (const uint64_t f : factors) {
    if (f != 0 && p > UINT64_MAX / f) return false;
    p *= f;
  }
  *product = p;
  return true;
}

}  // namespace gpu
