// Eight lanes of M31 in one 256-bit AVX2 register. Every operation takes and
// gives canonical lanes, the word the scalar operation gives for the same
// operands (the lane sum: the scalar one's value, canonical). The reductions use unsigned min: for r < 2^32, min(r, r - p) is r when r < p
// (r - p wraps above r) and r - p otherwise.
#pragma once

#ifndef __AVX2__
#error "fields/packed/avx2.h needs a target with AVX2 (-mavx2 or -march)"
#endif

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "fields/packed/halves.h"
#include "fields/packed/tree_sum.h"

namespace m31 {

struct PackedM31Avx2 {
  static constexpr int WIDTH = 8;

  __m256i v;

  PackedM31Avx2() = default;
  // Broadcast: every lane holds s.
  __forceinline__ explicit PackedM31Avx2(M31 s) : v(_mm256_set1_epi32(int32_t(s.value()))) {}

  static __forceinline__ PackedM31Avx2 from_vector(__m256i x) {
    PackedM31Avx2 r;
    r.v = x;
    return r;
  }
  // Lane i = src[i], i < 8; src needs no particular alignment.
  static __forceinline__ PackedM31Avx2 load(const M31* src) {
    return from_vector(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(src)));
  }
  __forceinline__ void store(M31* dst) const { _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), v); }

  // Slow; for tests and diagnostics.
  M31 lane(int i) const {
    alignas(32) uint32_t w[WIDTH];
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), v);
    return M31::from_u32(w[i]);
  }
};

namespace avx2_detail {

__forceinline__ __m256i modulus() { return _mm256_set1_epi32(int32_t(fp_config::modulus)); }

// Moves the odd 32-bit lanes into the even positions that vpmuludq reads.
__forceinline__ __m256i odd_to_even(__m256i x) { return _mm256_shuffle_epi32(x, 0xF5); }

}  // namespace avx2_detail

// t = a + b <= 2p - 2 for canonical operands, so one min(t, t - p) is
// enough. Packed operands are always canonical: the packed lane sum folds
// its result all the way, unlike the scalar one.
__forceinline__ PackedM31Avx2 operator+(PackedM31Avx2 a, PackedM31Avx2 b) {
  const __m256i t = _mm256_add_epi32(a.v, b.v);
  return PackedM31Avx2::from_vector(_mm256_min_epu32(t, _mm256_sub_epi32(t, avx2_detail::modulus())));
}

// 2a <= 2p - 2 for canonical a, so one min(t, t - p) is enough.
__forceinline__ PackedM31Avx2 dbl(PackedM31Avx2 a) {
  const __m256i t = _mm256_add_epi32(a.v, a.v);
  return PackedM31Avx2::from_vector(_mm256_min_epu32(t, _mm256_sub_epi32(t, avx2_detail::modulus())));
}

// a - b for canonical operands: t = a - b wraps above p exactly when b > a,
// and then t + p (mod 2^32) is the canonical difference, below t.
__forceinline__ PackedM31Avx2 operator-(PackedM31Avx2 a, PackedM31Avx2 b) {
  const __m256i t = _mm256_sub_epi32(a.v, b.v);
  return PackedM31Avx2::from_vector(_mm256_min_epu32(t, _mm256_add_epi32(t, avx2_detail::modulus())));
}

// a * 2^k for 0 <= k <= 30 (the same k in every lane): a 31-bit rotation,
// since 2^31 = 1; canonical because a canonical a is never all ones.
__forceinline__ PackedM31Avx2 mul_pow2(PackedM31Avx2 a, int k) {
  const __m256i up = _mm256_and_si256(_mm256_sll_epi32(a.v, _mm_cvtsi32_si128(k)), avx2_detail::modulus());
  return PackedM31Avx2::from_vector(_mm256_or_si256(up, _mm256_srl_epi32(a.v, _mm_cvtsi32_si128(31 - k))));
}

// The instructions Halves (fields/packed/halves.h) builds the
// multiplications from.
namespace avx2_detail {

struct Ops {
  using R = __m256i;
  static __forceinline__ R p() { return modulus(); }
  static __forceinline__ R set1(int32_t w) { return _mm256_set1_epi32(w); }
  static __forceinline__ R low_words() { return _mm256_set1_epi64x(0xFFFFFFFF); }
  static __forceinline__ R add32(R a, R b) { return _mm256_add_epi32(a, b); }
  static __forceinline__ R sub32(R a, R b) { return _mm256_sub_epi32(a, b); }
  static __forceinline__ R min_u32(R a, R b) { return _mm256_min_epu32(a, b); }
  static __forceinline__ R add64(R a, R b) { return _mm256_add_epi64(a, b); }
  // Immediate counts: a count passed as an argument is no immediate in an
  // unoptimised build.
  static __forceinline__ R srl64_31(R a) { return _mm256_srli_epi64(a, 31); }
  static __forceinline__ R srl64_32(R a) { return _mm256_srli_epi64(a, 32); }
  static __forceinline__ R and_(R a, R b) { return _mm256_and_si256(a, b); }
  static __forceinline__ R andnot(R a, R b) { return _mm256_andnot_si256(a, b); }  // ~a & b
  static __forceinline__ R mul_u(R a, R b) { return _mm256_mul_epu32(a, b); }
  static __forceinline__ R mul_s(R a, R b) { return _mm256_mul_epi32(a, b); }
  static __forceinline__ R odd_to_even(R a) { return avx2_detail::odd_to_even(a); }
  // Even lanes of a, odd lanes of b.
  static __forceinline__ R odd_lanes_of(R a, R b) { return _mm256_blend_epi32(a, b, 0xAA); }
  // The low word of each 64-bit lane of even and of odd, in the even and the
  // odd 32-bit lanes.
  static __forceinline__ R low_words_of(R even, R odd) {
    return _mm256_blend_epi32(even, _mm256_shuffle_epi32(odd, 0xA0), 0xAA);
  }
};

using Arithmetic = Halves<Ops>;

}  // namespace avx2_detail

__forceinline__ PackedM31Avx2 operator*(PackedM31Avx2 a, PackedM31Avx2 b) {
  using avx2_detail::odd_to_even;
  return PackedM31Avx2::from_vector(avx2_detail::Arithmetic::mul(a.v, odd_to_even(a.v), b.v, odd_to_even(b.v)));
}

// a * b + c for a broadcast b (see Halves).
__forceinline__ PackedM31Avx2 mul_add_by_broadcast(PackedM31Avx2 a, PackedM31Avx2 b, PackedM31Avx2 c) {
  return PackedM31Avx2::from_vector(avx2_detail::Arithmetic::mul_add_by_broadcast(a.v, b.v, c.v));
}

// (x + c)^5 for canonical x, with the constant given as cm = c - p (see
// Halves).
__forceinline__ PackedM31Avx2 add_sbox5(PackedM31Avx2 x, int32_t cm) {
  return PackedM31Avx2::from_vector(avx2_detail::Arithmetic::add_sbox5(x.v, cm));
}

// a * 2^K with K fixed at compile time: immediate shift counts.
template <int K>
__forceinline__ PackedM31Avx2 mul_pow2(PackedM31Avx2 a, std::integral_constant<int, K>) {
  static_assert(K >= 0 && K <= 30, "a rotation by 0 to 30 bits");
  const __m256i up = _mm256_and_si256(_mm256_slli_epi32(a.v, K), avx2_detail::modulus());
  return PackedM31Avx2::from_vector(_mm256_or_si256(up, _mm256_srli_epi32(a.v, 31 - K)));
}

// Bit i set when lane i of a and b hold the same word.
__forceinline__ uint32_t lane_eq(PackedM31Avx2 a, PackedM31Avx2 b) {
  return uint32_t(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a.v, b.v))));
}

// The sum of the K vectors, canonical (the scalar lane sum's value, with its
// 2^31 folded to 1): a balanced tree of additions, which needs fewer
// instructions than a lazy accumulator here and has no long dependent chain.
template <int K>
__forceinline__ PackedM31Avx2 lane_sum(const PackedM31Avx2 (&x)[K]) {
  static_assert(K >= 2, "lane_sum needs two terms");
  return tree_sum(x);
}

namespace avx2_detail {

// Each 128-bit half of a, b, c, d holds four consecutive lanes of one state;
// afterwards vector j holds lane j of those four states, half by half. The
// same shuffles undo it. In-half shuffles only: cross-half ones and gathers
// are slow on some AVX2 cores.
__forceinline__ void transpose4(__m256i& a, __m256i& b, __m256i& c, __m256i& d) {
  const __m256i ab_lo = _mm256_unpacklo_epi32(a, b);  // a0 b0 a1 b1
  const __m256i ab_hi = _mm256_unpackhi_epi32(a, b);  // a2 b2 a3 b3
  const __m256i cd_lo = _mm256_unpacklo_epi32(c, d);  // c0 d0 c1 d1
  const __m256i cd_hi = _mm256_unpackhi_epi32(c, d);  // c2 d2 c3 d3
  a = _mm256_unpacklo_epi64(ab_lo, cd_lo);            // a0 b0 c0 d0
  b = _mm256_unpackhi_epi64(ab_lo, cd_lo);            // a1 b1 c1 d1
  c = _mm256_unpacklo_epi64(ab_hi, cd_hi);            // a2 b2 c2 d2
  d = _mm256_unpackhi_epi64(ab_hi, cd_hi);            // a3 b3 c3 d3
}

__forceinline__ __m128i load4(const M31* src) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(src)); }
__forceinline__ void store4(M31* dst, __m128i x) { _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), x); }


// FULL: every state is present, and the moves of a full group of states go
// without a test per state.
template <int T, bool FULL>
__forceinline__ void load_groups(PackedM31Avx2 (&v)[T], const M31* states, int count) {
  for (int i = 0; i < T; i += 4) {
    __m256i r[4];
    for (int s = 0; s < 4; ++s) {
      const __m128i lo = FULL || s < count ? load4(states + s * T + i) : _mm_setzero_si128();
      const __m128i hi = FULL || s + 4 < count ? load4(states + (s + 4) * T + i) : _mm_setzero_si128();
      r[s] = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    }
    transpose4(r[0], r[1], r[2], r[3]);
    for (int j = 0; j < 4; ++j) v[i + j].v = r[j];
  }
}

template <int T, bool FULL>
__forceinline__ void store_groups(const PackedM31Avx2 (&v)[T], M31* states, int count) {
  for (int i = 0; i < T; i += 4) {
    __m256i r[4] = {v[i].v, v[i + 1].v, v[i + 2].v, v[i + 3].v};
    transpose4(r[0], r[1], r[2], r[3]);
    for (int s = 0; s < 4; ++s) {
      if (FULL || s < count) store4(states + s * T + i, _mm256_castsi256_si128(r[s]));
      if (FULL || s + 4 < count) store4(states + (s + 4) * T + i, _mm256_extracti128_si256(r[s], 1));
    }
  }
}

}  // namespace avx2_detail

// States of T lanes stored one after another (state s, lane i at
// states[s * T + i]) to and from T vectors (lane s of v[i] is lane i of state
// s). Only the first count states (clamped to [0, 8]) are read or written;
// the vector lanes of absent states are zero. Widths divisible by 4 move four
// lanes of states s and s + 4 per register and transpose them; widths 2 and
// 3 go through a small buffer.
template <int T>
__forceinline__ void load_states(PackedM31Avx2 (&v)[T], const M31* states, int count) {
  using namespace avx2_detail;
  if constexpr (T % 4 == 0) {
    if (count >= PackedM31Avx2::WIDTH)
      load_groups<T, true>(v, states, count);
    else
      load_groups<T, false>(v, states, count);
  } else {
    alignas(32) uint32_t w[T][PackedM31Avx2::WIDTH];
    for (int s = 0; s < PackedM31Avx2::WIDTH; ++s)
      for (int i = 0; i < T; ++i) w[i][s] = s < count ? states[s * T + i].value() : 0;
    for (int i = 0; i < T; ++i) v[i].v = _mm256_load_si256(reinterpret_cast<const __m256i*>(w[i]));
  }
}

template <int T>
__forceinline__ void store_states(const PackedM31Avx2 (&v)[T], M31* states, int count) {
  using namespace avx2_detail;
  if constexpr (T % 4 == 0) {
    if (count >= PackedM31Avx2::WIDTH)
      store_groups<T, true>(v, states, count);
    else
      store_groups<T, false>(v, states, count);
  } else {
    alignas(32) uint32_t w[T][PackedM31Avx2::WIDTH];
    for (int i = 0; i < T; ++i) _mm256_store_si256(reinterpret_cast<__m256i*>(w[i]), v[i].v);
    for (int s = 0; s < PackedM31Avx2::WIDTH && s < count; ++s)
      for (int i = 0; i < T; ++i) states[s * T + i] = M31::from_u32(w[i][s]);
  }
}

}  // namespace m31
