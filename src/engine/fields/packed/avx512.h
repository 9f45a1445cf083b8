// Sixteen lanes of M31 in one 512-bit AVX-512F register, the same algorithms
// as the AVX2 type with lane masks in place of blends. Every operation takes
// and gives canonical lanes, the word the scalar operation gives for the same
// operands (the lane sum: the scalar one's value, canonical).
// For r < 2^32, min(r, r - p) is r when r < p (r - p wraps above r) and r - p
// otherwise.
#pragma once

#ifndef __AVX512F__
#error "fields/packed/avx512.h needs a target with AVX-512F (-mavx512f or -march)"
#endif

#include <immintrin.h>

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "fields/packed/halves.h"
#include "fields/packed/tree_sum.h"

namespace m31 {

struct PackedM31Avx512 {
  static constexpr int WIDTH = 16;

  __m512i v;

  PackedM31Avx512() = default;
  // Broadcast: every lane holds s.
  __forceinline__ explicit PackedM31Avx512(M31 s) : v(_mm512_set1_epi32(int32_t(s.value()))) {}

  static __forceinline__ PackedM31Avx512 from_vector(__m512i x) {
    PackedM31Avx512 r;
    r.v = x;
    return r;
  }
  // Lane i = src[i], i < 16; src needs no particular alignment.
  static __forceinline__ PackedM31Avx512 load(const M31* src) { return from_vector(_mm512_loadu_si512(src)); }
  __forceinline__ void store(M31* dst) const { _mm512_storeu_si512(dst, v); }

  // Slow; for tests and diagnostics.
  M31 lane(int i) const {
    alignas(64) uint32_t w[WIDTH];
    _mm512_store_si512(w, v);
    return M31::from_u32(w[i]);
  }
};

namespace avx512_detail {

__forceinline__ __m512i modulus() { return _mm512_set1_epi32(int32_t(fp_config::modulus)); }

constexpr __mmask16 ODD_LANES = 0xAAAA;

// Moves the odd 32-bit lanes into the even positions that vpmuludq reads.
__forceinline__ __m512i odd_to_even(__m512i x) { return _mm512_shuffle_epi32(x, _MM_PERM_DDBB); }

}  // namespace avx512_detail

// t = a + b <= 2p - 2 for canonical operands (packed operands always are),
// so one min(t, t - p) is enough.
__forceinline__ PackedM31Avx512 operator+(PackedM31Avx512 a, PackedM31Avx512 b) {
  const __m512i t = _mm512_add_epi32(a.v, b.v);
  return PackedM31Avx512::from_vector(_mm512_min_epu32(t, _mm512_sub_epi32(t, avx512_detail::modulus())));
}

// 2a <= 2p - 2 for canonical a, so one min(t, t - p) is enough.
__forceinline__ PackedM31Avx512 dbl(PackedM31Avx512 a) {
  const __m512i t = _mm512_add_epi32(a.v, a.v);
  return PackedM31Avx512::from_vector(_mm512_min_epu32(t, _mm512_sub_epi32(t, avx512_detail::modulus())));
}

// a - b and a * 2^k (0 <= k <= 30) as for AVX2.
__forceinline__ PackedM31Avx512 operator-(PackedM31Avx512 a, PackedM31Avx512 b) {
  const __m512i t = _mm512_sub_epi32(a.v, b.v);
  return PackedM31Avx512::from_vector(_mm512_min_epu32(t, _mm512_add_epi32(t, avx512_detail::modulus())));
}

__forceinline__ PackedM31Avx512 mul_pow2(PackedM31Avx512 a, int k) {
  const __m512i up = _mm512_and_si512(_mm512_sll_epi32(a.v, _mm_cvtsi32_si128(k)), avx512_detail::modulus());
  return PackedM31Avx512::from_vector(_mm512_or_si512(up, _mm512_srl_epi32(a.v, _mm_cvtsi32_si128(31 - k))));
}

// The instructions Halves (fields/packed/halves.h) builds the
// multiplications from.
namespace avx512_detail {

struct Ops {
  using R = __m512i;
  static __forceinline__ R p() { return modulus(); }
  static __forceinline__ R set1(int32_t w) { return _mm512_set1_epi32(w); }
  static __forceinline__ R low_words() { return _mm512_set1_epi64(0xFFFFFFFF); }
  static __forceinline__ R add32(R a, R b) { return _mm512_add_epi32(a, b); }
  static __forceinline__ R sub32(R a, R b) { return _mm512_sub_epi32(a, b); }
  static __forceinline__ R min_u32(R a, R b) { return _mm512_min_epu32(a, b); }
  static __forceinline__ R add64(R a, R b) { return _mm512_add_epi64(a, b); }
  // Immediate counts: a count passed as an argument is no immediate in an
  // unoptimised build.
  static __forceinline__ R srl64_31(R a) { return _mm512_srli_epi64(a, 31); }
  static __forceinline__ R srl64_32(R a) { return _mm512_srli_epi64(a, 32); }
  static __forceinline__ R and_(R a, R b) { return _mm512_and_si512(a, b); }
  static __forceinline__ R andnot(R a, R b) { return _mm512_andnot_si512(a, b); }  // ~a & b
  static __forceinline__ R mul_u(R a, R b) { return _mm512_mul_epu32(a, b); }
  static __forceinline__ R mul_s(R a, R b) { return _mm512_mul_epi32(a, b); }
  static __forceinline__ R odd_to_even(R a) { return avx512_detail::odd_to_even(a); }
  // Even lanes of a, odd lanes of b.
  static __forceinline__ R odd_lanes_of(R a, R b) { return _mm512_mask_blend_epi32(ODD_LANES, a, b); }
  // The low word of each 64-bit lane of even and of odd, in the even and the
  // odd 32-bit lanes: one masked shuffle.
  static __forceinline__ R low_words_of(R even, R odd) {
    return _mm512_mask_shuffle_epi32(even, ODD_LANES, odd, _MM_PERM_CCAA);
  }
};

using Arithmetic = Halves<Ops>;

}  // namespace avx512_detail

__forceinline__ PackedM31Avx512 operator*(PackedM31Avx512 a, PackedM31Avx512 b) {
  using avx512_detail::odd_to_even;
  return PackedM31Avx512::from_vector(avx512_detail::Arithmetic::mul(a.v, odd_to_even(a.v), b.v, odd_to_even(b.v)));
}

// a * b + c for a broadcast b (see Halves).
__forceinline__ PackedM31Avx512 mul_add_by_broadcast(PackedM31Avx512 a, PackedM31Avx512 b, PackedM31Avx512 c) {
  return PackedM31Avx512::from_vector(avx512_detail::Arithmetic::mul_add_by_broadcast(a.v, b.v, c.v));
}

// (x + c)^5 for canonical x, with the constant given as cm = c - p (see
// Halves).
__forceinline__ PackedM31Avx512 add_sbox5(PackedM31Avx512 x, int32_t cm) {
  return PackedM31Avx512::from_vector(avx512_detail::Arithmetic::add_sbox5(x.v, cm));
}

// a * 2^K with K fixed at compile time: immediate shift counts, and the mask
// and the OR in one ternary-logic instruction ((x AND p) OR y is table 0xEC).
template <int K>
__forceinline__ PackedM31Avx512 mul_pow2(PackedM31Avx512 a, std::integral_constant<int, K>) {
  static_assert(K >= 0 && K <= 30, "a rotation by 0 to 30 bits");
  const __m512i up = _mm512_slli_epi32(a.v, K);
  const __m512i down = _mm512_srli_epi32(a.v, 31 - K);
  return PackedM31Avx512::from_vector(_mm512_ternarylogic_epi32(up, down, avx512_detail::modulus(), 0xEC));
}

// Bit i set when lane i of a and b hold the same word.
__forceinline__ uint32_t lane_eq(PackedM31Avx512 a, PackedM31Avx512 b) {
  return uint32_t(_mm512_cmpeq_epi32_mask(a.v, b.v));
}

// The sum of the K vectors, canonical, as a balanced tree of additions (see
// the AVX2 type).
template <int K>
__forceinline__ PackedM31Avx512 lane_sum(const PackedM31Avx512 (&x)[K]) {
  static_assert(K >= 2, "lane_sum needs two terms");
  return tree_sum(x);
}

// States of T lanes stored one after another (state s, lane i at
// states[s * T + i]) to and from T vectors (lane s of v[i] is lane i of state
// s). Only the first count states (clamped to [0, 16]) are read or written;
// the vector lanes of absent states are zero. Widths divisible by 4 move four
// lanes of states s, s + 4, s + 8 and s + 12 per register and transpose each
// 128-bit block, as the AVX2 type does (gathers and scatters cost about six
// times as much); widths 2 and 3 go through a small buffer.
namespace avx512_detail {

__forceinline__ void transpose4(__m512i& a, __m512i& b, __m512i& c, __m512i& d) {
  const __m512i ab_lo = _mm512_unpacklo_epi32(a, b);
  const __m512i ab_hi = _mm512_unpackhi_epi32(a, b);
  const __m512i cd_lo = _mm512_unpacklo_epi32(c, d);
  const __m512i cd_hi = _mm512_unpackhi_epi32(c, d);
  a = _mm512_unpacklo_epi64(ab_lo, cd_lo);
  b = _mm512_unpackhi_epi64(ab_lo, cd_lo);
  c = _mm512_unpacklo_epi64(ab_hi, cd_hi);
  d = _mm512_unpackhi_epi64(ab_hi, cd_hi);
}

// Lanes [i, i + 4) of state s of width T, or zeros when the state is absent
// (its address is not formed). FULL: every state is present, and the moves
// of a full group of states go without a test per state.
template <int T, bool FULL>
__forceinline__ __m128i load4(const M31* states, int s, int i, int count) {
  return FULL || s < count ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(states + s * T + i))
                           : _mm_setzero_si128();
}

template <int T>
__forceinline__ void store4(M31* states, int s, int i, __m128i x) {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(states + s * T + i), x);
}

template <int T, bool FULL>
__forceinline__ void load_groups(PackedM31Avx512 (&v)[T], const M31* states, int count) {
  for (int i = 0; i < T; i += 4) {
    __m512i r[4];
    // One name for the load: clang defines the insert as a macro, which would
    // split a template argument list at its comma.
    const auto at = [&](int s) { return load4<T, FULL>(states, s, i, count); };
    for (int s = 0; s < 4; ++s) {
      __m512i x = _mm512_castsi128_si512(at(s));
      x = _mm512_inserti32x4(x, at(s + 4), 1);
      x = _mm512_inserti32x4(x, at(s + 8), 2);
      r[s] = _mm512_inserti32x4(x, at(s + 12), 3);
    }
    transpose4(r[0], r[1], r[2], r[3]);
    for (int j = 0; j < 4; ++j) v[i + j].v = r[j];
  }
}

template <int T, bool FULL>
__forceinline__ void store_groups(const PackedM31Avx512 (&v)[T], M31* states, int count) {
  for (int i = 0; i < T; i += 4) {
    __m512i r[4] = {v[i].v, v[i + 1].v, v[i + 2].v, v[i + 3].v};
    transpose4(r[0], r[1], r[2], r[3]);
    for (int s = 0; s < 4; ++s) {
      if (FULL || s < count) store4<T>(states, s, i, _mm512_castsi512_si128(r[s]));
      if (FULL || s + 4 < count) store4<T>(states, s + 4, i, _mm512_extracti32x4_epi32(r[s], 1));
      if (FULL || s + 8 < count) store4<T>(states, s + 8, i, _mm512_extracti32x4_epi32(r[s], 2));
      if (FULL || s + 12 < count) store4<T>(states, s + 12, i, _mm512_extracti32x4_epi32(r[s], 3));
    }
  }
}

}  // namespace avx512_detail

template <int T>
__forceinline__ void load_states(PackedM31Avx512 (&v)[T], const M31* states, int count) {
  using namespace avx512_detail;
  if constexpr (T % 4 == 0) {
    if (count >= PackedM31Avx512::WIDTH)
      load_groups<T, true>(v, states, count);
    else
      load_groups<T, false>(v, states, count);
  } else {
    alignas(64) uint32_t w[T][PackedM31Avx512::WIDTH];
    for (int s = 0; s < PackedM31Avx512::WIDTH; ++s)
      for (int i = 0; i < T; ++i) w[i][s] = s < count ? states[s * T + i].value() : 0;
    for (int i = 0; i < T; ++i) v[i].v = _mm512_load_si512(w[i]);
  }
}

template <int T>
__forceinline__ void store_states(const PackedM31Avx512 (&v)[T], M31* states, int count) {
  using namespace avx512_detail;
  if constexpr (T % 4 == 0) {
    if (count >= PackedM31Avx512::WIDTH)
      store_groups<T, true>(v, states, count);
    else
      store_groups<T, false>(v, states, count);
  } else {
    alignas(64) uint32_t w[T][PackedM31Avx512::WIDTH];
    for (int i = 0; i < T; ++i) _mm512_store_si512(w[i], v[i].v);
    for (int s = 0; s < PackedM31Avx512::WIDTH && s < count; ++s)
      for (int i = 0; i < T; ++i) states[s * T + i] = M31::from_u32(w[i][s]);
  }
}

}  // namespace m31
