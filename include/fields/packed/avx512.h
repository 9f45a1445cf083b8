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

#include "fields/m31.h"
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

// As for AVX2: each 64-bit product (< 2^62) is hi * 2^31 + lo with lo = prod
// AND p and hi <= p - 1, so hi + lo <= 2p - 1 and one min finishes. hi of an
// odd product is the upper word of 2 * prod, already in its odd lane; lo of an
// odd product is moved up by a masked shuffle.
__forceinline__ PackedM31Avx512 operator*(PackedM31Avx512 a, PackedM31Avx512 b) {
  using namespace avx512_detail;
  const __m512i p = modulus();
  const __m512i even = _mm512_mul_epu32(a.v, b.v);
  const __m512i odd = _mm512_mul_epu32(odd_to_even(a.v), odd_to_even(b.v));
  const __m512i hi = _mm512_mask_blend_epi32(ODD_LANES, _mm512_srli_epi64(even, 31), _mm512_add_epi64(odd, odd));
  const __m512i lo = _mm512_and_si512(_mm512_mask_shuffle_epi32(even, ODD_LANES, odd, _MM_PERM_CCAA), p);
  const __m512i r = _mm512_add_epi32(hi, lo);
  return PackedM31Avx512::from_vector(_mm512_min_epu32(r, _mm512_sub_epi32(r, p)));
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
// the vector lanes of absent states are zero. Masked gathers and scatters
// touch no memory for masked-off lanes.
namespace avx512_detail {

__forceinline__ __mmask16 first_lanes(int count) {
  const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(count), lane);
}

template <int T>
__forceinline__ __m512i state_offsets() {
  return _mm512_setr_epi32(0, T, 2 * T, 3 * T, 4 * T, 5 * T, 6 * T, 7 * T, 8 * T, 9 * T, 10 * T, 11 * T, 12 * T,
                           13 * T, 14 * T, 15 * T);
}

}  // namespace avx512_detail

template <int T>
__forceinline__ void load_states(PackedM31Avx512 (&v)[T], const M31* states, int count) {
  const __mmask16 mask = avx512_detail::first_lanes(count);
  const __m512i index = avx512_detail::state_offsets<T>();
  const uint32_t* base = reinterpret_cast<const uint32_t*>(states);
  for (int i = 0; i < T; ++i) v[i].v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), mask, index, base + i, 4);
}

template <int T>
__forceinline__ void store_states(const PackedM31Avx512 (&v)[T], M31* states, int count) {
  const __mmask16 mask = avx512_detail::first_lanes(count);
  const __m512i index = avx512_detail::state_offsets<T>();
  uint32_t* base = reinterpret_cast<uint32_t*>(states);
  for (int i = 0; i < T; ++i) _mm512_mask_i32scatter_epi32(base + i, mask, index, v[i].v, 4);
}

}  // namespace m31
