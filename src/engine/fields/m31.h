// The Mersenne-31 field, p = 2^31 - 1: one 32-bit limb in canonical form
// [0, p - 1]. The same definitions serve host code and every kernel, so both
// give bit-identical results. Reductions use 2^31 = 1 (mod p): shift, mask
// and an unsigned minimum, never a division, a modulo or a data-dependent
// branch.
#pragma once

#include <cstdint>
#include <type_traits>

#include "gpu-utils/export.h"
#include "gpu-utils/runtime.h"

namespace m31 {

template <unsigned LIMBS>
struct storage {
  uint32_t limbs[LIMBS];
};

// Marked visible so library templates instantiated over the element stay
// exported from the shared library.
struct M31_API fp_config {
  static constexpr uint32_t modulus = 0x7FFFFFFFu;
  static constexpr unsigned limbs_count = 1;
  static constexpr storage<limbs_count> zero = {{0}};
};

// Unoptimised host builds emit an out-of-line copy of every inline function
// they call, in each SIMD path's unit (src/cpu/bodies.cpp) as well, and the
// linker may keep any unit's copy for all of them: there the members below
// are inlined at every use, as the operators are. Optimised builds inline
// them anyway; there the compiler keeps its own choice, with which the
// packed types' code was tuned (forcing it changes the portable path).
#if defined(__OPTIMIZE__) || defined(__CUDA_ARCH__)
#define M31_MEMBER_INLINE
#else
#define M31_MEMBER_INLINE __forceinline__
#endif

template <class CONFIG>
struct M31_API MersenneField {
  static constexpr uint32_t P = CONFIG::modulus;

  uint32_t limbs[CONFIG::limbs_count];

  MersenneField() = default;
  __host__ __device__ M31_MEMBER_INLINE constexpr MersenneField(storage<CONFIG::limbs_count> s) : limbs{s.limbs[0]} {}

  // Wraps a stored word as it is; callers supply canonical values.
  static __host__ __device__ M31_MEMBER_INLINE constexpr MersenneField from_u32(uint32_t v) {
    MersenneField r{};
    r.limbs[0] = v;
    return r;
  }
  static __host__ __device__ M31_MEMBER_INLINE constexpr MersenneField zero() { return from_u32(0); }
  static __host__ __device__ M31_MEMBER_INLINE constexpr MersenneField one() { return from_u32(1); }

  __host__ __device__ M31_MEMBER_INLINE constexpr uint32_t value() const { return limbs[0]; }
};

#undef M31_MEMBER_INLINE

// r mod p for r < 2p: r - p wraps above r exactly when r < p, so the smaller
// of the two is the canonical one. Three instructions with the addition that
// makes r (add, add-subtract, unsigned min on the device).
__host__ __device__ __forceinline__ constexpr uint32_t reduce_below_2p(uint32_t r) {
  const uint32_t s = r - fp_config::modulus;
  return s < r ? s : r;
}

// v mod p for v < 2^62 - 2^31: with 2^31 = 1 (mod p) the low 31 bits plus
// v >> 31 (at most 2^31 - 2) give r < 2p in one 32-bit addition.
__host__ __device__ __forceinline__ constexpr uint32_t reduce_product(uint64_t v) {
  return reduce_below_2p((uint32_t(v) & fp_config::modulus) + uint32_t(v >> 31));
}

// a + b for canonical operands.
template <class C>
__host__ __device__ __forceinline__ constexpr MersenneField<C> operator+(MersenneField<C> a, MersenneField<C> b) {
  return MersenneField<C>::from_u32(reduce_below_2p(a.limbs[0] + b.limbs[0]));
}

// 2^K a for 0 < K < 31: a rotation of the 31 bits by K, as bit 30 moves to
// 2^31 = 1. A canonical a is not 31 ones, so neither is the result: it is
// canonical as it stands. Three instructions on the device (shift, shift,
// one three-input logic op), against six for two doublings.
template <class C, int K>
__host__ __device__ __forceinline__ constexpr MersenneField<C> mul_pow2(MersenneField<C> a,
                                                                        std::integral_constant<int, K>) {
  static_assert(K > 0 && K < 31, "a rotation within the 31 bits");
  const uint32_t v = a.limbs[0];
  return MersenneField<C>::from_u32(((v << K) & C::modulus) | (v >> (31 - K)));
}

// 2a: the rotation by one bit.
template <class C>
__host__ __device__ __forceinline__ constexpr MersenneField<C> dbl(MersenneField<C> a) {
  return mul_pow2(a, std::integral_constant<int, 1>{});
}

// The 64-bit products a * b and a * b + c. The device spells out
// mul.wide.u32: when a factor stays zero-extended across a loop (the diagonal
// across the partial rounds), the compiler otherwise emits a full 64-bit
// multiply. a * b + c goes as a low multiply-add with carry and a high one:
// ptxas makes that one multiply with a 64-bit addend, while mad.wide.u32
// with a zero-extended c comes out as a multiply and a separate 64-bit add.
__host__ __device__ __forceinline__ uint64_t wide_product(uint32_t a, uint32_t b) {
#ifdef __CUDA_ARCH__
  uint64_t r;
  asm("mul.wide.u32 %0, %1, %2;" : "=l"(r) : "r"(a), "r"(b));
  return r;
#else
  return uint64_t(a) * uint64_t(b);
#endif
}

__host__ __device__ __forceinline__ uint64_t wide_product_add(uint32_t a, uint32_t b, uint32_t c) {
#ifdef __CUDA_ARCH__
  uint32_t lo, hi;
  asm("mad.lo.cc.u32 %0, %2, %3, %4;\n\tmadc.hi.u32 %1, %2, %3, 0;" : "=r"(lo), "=r"(hi) : "r"(a), "r"(b), "r"(c));
  return (uint64_t(hi) << 32) | lo;
#else
  return uint64_t(a) * uint64_t(b) + c;
#endif
}

// a * b: the product is below (p - 1)^2 < 2^62 - 2^31.
template <class C>
__host__ __device__ __forceinline__ MersenneField<C> operator*(MersenneField<C> a, MersenneField<C> b) {
  return MersenneField<C>::from_u32(reduce_product(wide_product(a.limbs[0], b.limbs[0])));
}

// a * b + c with one reduction, for canonical a and b and any 32-bit word c:
// (p - 1)^2 + c stays below 2^62 - 2^31. The internal layer's d_i x_i + sigma.
template <class C>
__host__ __device__ __forceinline__ MersenneField<C> mul_add(MersenneField<C> a, MersenneField<C> b,
                                                             MersenneField<C> c) {
  return MersenneField<C>::from_u32(reduce_product(wide_product_add(a.limbs[0], b.limbs[0], c.limbs[0])));
}

template <class C>
__host__ __device__ __forceinline__ constexpr bool operator==(MersenneField<C> a, MersenneField<C> b) {
  return a.limbs[0] == b.limbs[0];
}
template <class C>
__host__ __device__ __forceinline__ constexpr bool operator!=(MersenneField<C> a, MersenneField<C> b) {
  return !(a == b);
}

// Generic over any element type with + and * (the scalar field and the packed
// vectors), so every element type shares the same multiplication chains.
template <class E>
__host__ __device__ __forceinline__ constexpr E sqr(E x) {
  return x * x;
}

// x^ALPHA for ALPHA in {3, 5, 7, 11}, the exponent fixed at compile time:
// one straight chain of multiplications. Only x^5 is a permutation of M31:
// p - 1 = 2 * 3^2 * 7 * 11 * 31 * 151 * 331, so gcd(alpha, p - 1) is 3, 7
// and 11 for the other three, which map several elements to the same power.
// They are accepted all the same.
// Each chain holds only x and one running power, the fewest values in
// flight while a full round runs all of its chains side by side.
template <int ALPHA, class E>
__host__ __device__ __forceinline__ constexpr E pow_alpha(E x) {
  static_assert(ALPHA == 3 || ALPHA == 5 || ALPHA == 7 || ALPHA == 11, "alpha is 3, 5, 7 or 11");
  const E x2 = x * x;
  if constexpr (ALPHA == 3) {
    return x2 * x;
  } else if constexpr (ALPHA == 5) {
    return (x2 * x2) * x;  // x^4 * x
  } else if constexpr (ALPHA == 7) {
    const E x3 = x2 * x;
    return (x3 * x3) * x;  // x^6 * x
  } else {
    const E x5 = (x2 * x2) * x;
    return (x5 * x5) * x;  // x^10 * x
  }
}

// The same for a run-time alpha that is the same for every lane, so the
// switch never depends on data.
template <class E>
__host__ __device__ __forceinline__ constexpr E pow_alpha(E x, int alpha) {
  switch (alpha) {
    case 3:
      return pow_alpha<3>(x);
    case 5:
      return pow_alpha<5>(x);
    case 7:
      return pow_alpha<7>(x);
    case 11:
      return pow_alpha<11>(x);
    default:
      return x;  // refused when a parameter set is created
  }
}

// Sum of N canonical lanes: a 64-bit sum (below 2^36 for N <= 32) with
// one reduction, folded like a product to r < 2p.
template <class C, int N>
__host__ __device__ __forceinline__ constexpr MersenneField<C> lane_sum(const MersenneField<C> (&x)[N]) {
  static_assert(N >= 2 && N <= 32, "lane_sum sums 2 to 32 terms");
  uint64_t acc = x[0].limbs[0];
  for (int i = 1; i < N; ++i) acc += x[i].limbs[0];
  return MersenneField<C>::from_u32(reduce_product(acc));
}

using M31 = MersenneField<fp_config>;

static_assert(sizeof(M31) == 4 && alignof(M31) == 4, "an element is one 32-bit word");

}  // namespace m31
