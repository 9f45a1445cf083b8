// The Mersenne-31 field, p = 2^31 - 1: one 32-bit limb in canonical form
// [0, p - 1]. The same definitions serve host code and every kernel, so both
// give bit-identical results. Reductions use 2^31 = 1 (mod p): shift, mask
// and a select, never a division, a modulo or a data-dependent branch.
#pragma once

#include <cstdint>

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

template <class CONFIG>
struct M31_API MersenneField {
  static constexpr uint32_t P = CONFIG::modulus;

  uint32_t limbs[CONFIG::limbs_count];

  MersenneField() = default;
  __host__ __device__ constexpr MersenneField(storage<CONFIG::limbs_count> s) : limbs{s.limbs[0]} {}

  // Wraps a stored word as it is; callers supply canonical values.
  static __host__ __device__ constexpr MersenneField from_u32(uint32_t v) {
    MersenneField r{};
    r.limbs[0] = v;
    return r;
  }
  static __host__ __device__ constexpr MersenneField zero() { return from_u32(0); }
  static __host__ __device__ constexpr MersenneField one() { return from_u32(1); }

  __host__ __device__ constexpr uint32_t value() const { return limbs[0]; }
};

// Maps the single non-canonical pattern p back to 0.
__host__ __device__ __forceinline__ constexpr uint32_t canonical_select(uint32_t r) {
  return r == fp_config::modulus ? 0u : r;
}

// a + b for canonical operands, and for one operand equal to 2^31 (which
// stands for 1) plus a canonical one: r <= 2^32 - 2, so folding bit 31 back in
// gives r - p when r > p and leaves r alone otherwise.
template <class C>
__host__ __device__ __forceinline__ constexpr MersenneField<C> operator+(MersenneField<C> a, MersenneField<C> b) {
  uint32_t r = a.limbs[0] + b.limbs[0];
  r = (r & C::modulus) + (r >> 31);
  return MersenneField<C>::from_u32(canonical_select(r));
}

// 2a: bit 30 of a moves to bit 31, which is 2^31 = 1, so it re-enters at bit 0.
template <class C>
__host__ __device__ __forceinline__ constexpr MersenneField<C> dbl(MersenneField<C> a) {
  const uint32_t v = a.limbs[0];
  const uint32_t r = ((v << 1) & C::modulus) | (v >> 30);
  return MersenneField<C>::from_u32(canonical_select(r));
}

// The 64-bit product of two words. The device spells out mul.wide.u32: when
// a factor stays zero-extended across a loop (the diagonal across the
// partial rounds), the compiler otherwise emits a full 64-bit multiply.
__host__ __device__ __forceinline__ uint64_t wide_product(uint32_t a, uint32_t b) {
#ifdef __CUDA_ARCH__
  uint64_t r;
  asm("mul.wide.u32 %0, %1, %2;" : "=l"(r) : "r"(a), "r"(b));
  return r;
#else
  return uint64_t(a) * uint64_t(b);
#endif
}

// One 32x32 -> 64 product (< 2^62), folded twice: the first fold leaves
// r < 2^32 - 1, the second r <= p.
template <class C>
__host__ __device__ __forceinline__ MersenneField<C> operator*(MersenneField<C> a, MersenneField<C> b) {
  const uint64_t prod = wide_product(a.limbs[0], b.limbs[0]);
  uint32_t r = uint32_t(prod >> 31) + (uint32_t(prod) & C::modulus);
  r = (r & C::modulus) + (r >> 31);
  return MersenneField<C>::from_u32(canonical_select(r));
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

// x^alpha for alpha in {3, 5, 7, 11}; alpha is a run-time parameter that is
// the same for every lane, so the switch never depends on data. Only x^5 is a
// permutation of M31: p - 1 = 2 * 3^2 * 7 * 11 * 31 * 151 * 331, so
// gcd(alpha, p - 1) is 3, 7 and 11 for the other three, which map several
// elements to the same power. They are accepted all the same.
template <class E>
__host__ __device__ __forceinline__ constexpr E pow_alpha(E x, int alpha) {
  const E y = x * x;  // x^2
  switch (alpha) {
    case 3:
      return y * x;  // x^3
    case 5:
      return (y * y) * x;  // x^4 * x
    case 7:
      return ((y * y) * y) * x;  // x^4 * x^2 * x
    case 11: {
      const E x4 = y * y;
      const E x8 = x4 * x4;
      return (x8 * y) * x;  // x^8 * x^2 * x
    }
    default:
      return x;  // refused when a parameter set is created
  }
}

// Sum of N canonical lanes with the reductions deferred: 2^32 = 2 (mod p)
// keeps the accumulator below 2^32, and only the last step folds to [0, 2^31].
// The result may be 2^31 (standing for 1); it is only ever an operand of +.
template <class C, int N>
__host__ __device__ __forceinline__ constexpr MersenneField<C> lane_sum(const MersenneField<C> (&x)[N]) {
  static_assert(N >= 2, "lane_sum needs two terms");
  uint64_t acc = x[0].limbs[0];
  for (int i = 1; i < N - 1; ++i) {
    const uint64_t a = acc + x[i].limbs[0];
    acc = (a & 0xFFFFFFFFu) + 2 * (a >> 32);
  }
  const uint64_t a = acc + x[N - 1].limbs[0];
  const uint64_t b = (a & 0xFFFFFFFFu) + 2 * (a >> 32);
  const uint32_t r = uint32_t(b >> 31) + (uint32_t(b) & C::modulus);
  return MersenneField<C>::from_u32(canonical_select(r));
}

using M31 = MersenneField<fp_config>;

static_assert(sizeof(M31) == 4 && alignof(M31) == 4, "an element is one 32-bit word");

}  // namespace m31
