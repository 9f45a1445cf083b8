// The linear layers of the Poseidon2 permutation, as policies with a static
// external(state) and internal(state, diag). The permutation picks one policy
// per width and 4x4 block; all lane loops run over the compile-time width.
// Lane types E need only +, dbl, * and lane_sum (found by ADL) and an
// explicit E(S) that broadcasts a scalar; a mul_add, where they have one,
// fuses the internal layer's product and sum.
#pragma once

#include <type_traits>
#include <utility>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/shift_diagonal.h"
#include "poseidon2/unroll.h"

namespace poseidon2 {
namespace layers {

template <class E, class = void>
struct fuses_mul_add : std::false_type {};
template <class E>
struct fuses_mul_add<E, std::void_t<decltype(mul_add(std::declval<E>(), std::declval<E>(), std::declval<E>()))>>
    : std::true_type {};

// d * x + sigma, with one reduction where the lane type fuses the two.
template <class E>
__host__ __device__ __forceinline__ E scale_add(E d, E x, E sigma) {
  if constexpr (fuses_mul_add<E>::value) {
    return mul_add(d, x, sigma);
  } else {
    return d * x + sigma;
  }
}

template <class E, class = void>
struct rotates_by_constant : std::false_type {};
template <class E>
struct rotates_by_constant<E, std::void_t<decltype(mul_pow2(std::declval<E>(), std::integral_constant<int, 2>{}))>>
    : std::true_type {};

// 4x: one rotation by two bits where the lane type has one (three vector
// instructions against six for two doublings), else two doublings.
template <class E>
__host__ __device__ __forceinline__ E times4(E x) {
  if constexpr (rotates_by_constant<E>::value) {
    return mul_pow2(x, std::integral_constant<int, 2>{});
  } else {
    return dbl(dbl(x));
  }
}

// M4 rows (5, 7, 1, 3), (4, 6, 1, 1), (1, 3, 5, 7), (1, 1, 4, 6): eight
// additions, four doublings and two quadruplings, no multiplication.
struct StandardM4 {
  template <class E>
  static __host__ __device__ __forceinline__ void apply(E& x0, E& x1, E& x2, E& x3) {
    const E m0 = x0 + x1;
    const E m1 = x2 + x3;
    const E m2 = dbl(x1) + m1;        // x1 + x1 + x2 + x3
    const E m3 = dbl(x3) + m0;        // x0 + x1 + x3 + x3
    const E m4 = times4(m1) + m3;     // x0 + x1 + 4 x2 + 6 x3
    const E m5 = times4(m0) + m2;     // 4 x0 + 6 x1 + x2 + x3
    x0 = m3 + m5;                     // 5 x0 + 7 x1 + x2 + 3 x3
    x1 = m5;
    x2 = m2 + m4;                     // x0 + 3 x1 + 5 x2 + 7 x3
    x3 = m4;
  }
};

// M4 circulant with first row (2, 3, 1, 1): lane i gets s + x_i + 2 x_{i+1},
// s the sum of the four lanes.
struct CirculantM4 {
  template <class E>
  static __host__ __device__ __forceinline__ void apply(E& x0, E& x1, E& x2, E& x3) {
    const E m0 = x0 + x1;
    const E m1 = x2 + x3;
    const E s = m0 + m1;
    const E a = s + x1;
    const E b = s + x3;
    const E y0 = a + m0;
    const E y1 = a + dbl(x2);
    const E y2 = b + m1;
    const E y3 = b + dbl(x0);
    x0 = y0;
    x1 = y1;
    x2 = y2;
    x3 = y3;
  }
};

// Widths 2 and 3 have fixed layers. External: all-ones plus identity, that is
// (2, 1), (1, 2) and its width-3 analogue. Internal: all-ones plus the diagonal
// (1, ..., 1, 2), applied with a doubling; the record's diagonal is not read.
struct SmallWidthLayers {
  template <class E, int T>
  static __host__ __device__ __forceinline__ E sum(const E (&s)[T]) {
    E acc = s[0];
    POSEIDON2_UNROLL
    for (int i = 1; i < T; ++i) acc = acc + s[i];
    return acc;
  }

  template <class E, int T>
  static __host__ __device__ __forceinline__ void external(E (&s)[T]) {
    static_assert(T == 2 || T == 3, "fixed layers exist for widths 2 and 3");
    const E sigma = sum(s);
    POSEIDON2_UNROLL
    for (int i = 0; i < T; ++i) s[i] = s[i] + sigma;
  }

  template <class E, int T, class S>
  static __host__ __device__ __forceinline__ void internal(E (&s)[T], const S* /*diag*/) {
    static_assert(T == 2 || T == 3, "fixed layers exist for widths 2 and 3");
    const E sigma = sum(s);
    POSEIDON2_UNROLL
    for (int i = 0; i < T - 1; ++i) s[i] = s[i] + sigma;
    s[T - 1] = dbl(s[T - 1]) + sigma;
  }
};

// Widths 4m. External: M4 on each block of four lanes, then every lane adds
// the sum of its position over all blocks, which gives 2 M4 on the diagonal
// blocks and M4 elsewhere. Internal: y_i = d_i x_i + sigma with sigma the
// canonical lane sum.
template <class M4>
struct BlockLayers {
  template <class E, int T>
  static __host__ __device__ __forceinline__ void external(E (&s)[T]) {
    static_assert(T >= 4 && T % 4 == 0, "block layers need a width divisible by 4");
    POSEIDON2_UNROLL
    for (int b = 0; b < T; b += 4) M4::apply(s[b], s[b + 1], s[b + 2], s[b + 3]);
    POSEIDON2_UNROLL
    for (int j = 0; j < 4; ++j) {
      E sigma = s[j];
      POSEIDON2_UNROLL
      for (int b = 4; b < T; b += 4) sigma = sigma + s[b + j];
      POSEIDON2_UNROLL
      for (int b = 0; b < T; b += 4) s[b + j] = s[b + j] + sigma;
    }
  }

  template <class E, int T, class S>
  static __host__ __device__ __forceinline__ void internal(E (&s)[T], const S* diag) {
    static_assert(T >= 4 && T % 4 == 0, "block layers need a width divisible by 4");
    const E sigma = lane_sum(s);
    POSEIDON2_UNROLL
    for (int i = 0; i < T; ++i) s[i] = scale_add(E(diag[i]), s[i], sigma);
  }

  // The same layer for a diagonal of +-2^k entries: a rotation instead of a
  // product, and the sign taken by subtracting.
  template <class E, int T>
  static __host__ __device__ __forceinline__ void internal(E (&s)[T], const ShiftDiagonal<T>& diag) {
    const E sigma = lane_sum(s);
    POSEIDON2_UNROLL
    for (int i = 0; i < T; ++i) {
      const E r = mul_pow2(s[i], diag.shift[i]);
      s[i] = diag.negative[i] ? sigma - r : sigma + r;
    }
  }
};

}  // namespace layers
}  // namespace poseidon2
