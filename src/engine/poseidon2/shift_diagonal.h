// Internal diagonals whose every entry is 2^k or -2^k (0 <= k <= 30). For
// lane types that can rotate (the packed cpu types, see mul_pow2), the
// internal layer then multiplies by a 31-bit rotation instead of a full
// product, which gives the same field element: 2^31 = 1 (mod p).
#pragma once

#include <cstdint>
#include <type_traits>
#include <utility>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"

namespace poseidon2 {

template <int T>
struct ShiftDiagonal {
  int shift[T];      // entry i is (negative[i] ? -1 : 1) * 2^shift[i]
  bool negative[T];
};

// True for lane types with mul_pow2 (found by ADL) and a subtraction.
template <class E, class = void>
struct rotates_lanes : std::false_type {};
template <class E>
struct rotates_lanes<E, std::void_t<decltype(mul_pow2(std::declval<E>(), 0)), decltype(std::declval<E>() - std::declval<E>())>>
    : std::true_type {};

namespace detail {

__host__ __device__ __forceinline__ bool is_power_of_two(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

__host__ __device__ __forceinline__ int log2_of_power_of_two(uint32_t v) {
#ifdef __CUDA_ARCH__
  return __ffs(int(v)) - 1;
#else
  return __builtin_ctz(v);
#endif
}

}  // namespace detail

// Fills d and returns true when every one of the T entries is 2^k or p - 2^k;
// false (d partly filled) otherwise. Entries are canonical, so 2^k < p and
// k <= 30 on both sides.
template <int T, class S>
__host__ __device__ __forceinline__ bool read_shift_diagonal(const S* diag, ShiftDiagonal<T>& d) {
  for (int i = 0; i < T; ++i) {
    const uint32_t v = diag[i].value();
    const uint32_t minus_v = m31::fp_config::modulus - v;
    if (detail::is_power_of_two(v)) {
      d.shift[i] = detail::log2_of_power_of_two(v);
      d.negative[i] = false;
    } else if (v != 0 && detail::is_power_of_two(minus_v)) {
      d.shift[i] = detail::log2_of_power_of_two(minus_v);
      d.negative[i] = true;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace poseidon2
