// The multiplications of the AVX2 and AVX-512 types, written once. vpmuludq
// and vpmuldq multiply the low word of each 64-bit lane, so products are
// formed on the even lanes and, after a shuffle, on the odd lanes, each in its
// 64-bit half, and the reduced words are put back together. Ops gives one
// instruction set's vector type R and instructions (fields/packed/avx2.h,
// avx512.h).
#pragma once

#include <cstdint>

#include "fields/m31.h"

namespace m31 {

template <class Ops>
struct Halves {
  using R = typename Ops::R;

  // r in [0, 2p): min(r, r - p) is the canonical word (r - p wraps above r
  // when r < p).
  static __forceinline__ R canonical(R r) { return Ops::min_u32(r, Ops::sub32(r, Ops::p())); }

  // A 64-bit value v is hi * 2^31 + lo with lo = v AND p, and 2^31 = 1. hi of
  // an even value: v >> 31, in the value's low word; hi of an odd value: the
  // upper word of 2v, already in its odd lane. lo: the low words, the odd
  // values' moved up. Both come out in the 32-bit lanes they belong to.
  static __forceinline__ R hi_words(R even, R odd) {
    return Ops::odd_lanes_of(Ops::srl64_31(even), Ops::add64(odd, odd));
  }
  static __forceinline__ R lo_words(R even, R odd) { return Ops::and_(Ops::low_words_of(even, odd), Ops::p()); }

  // Values below 2^62 with hi <= p - 1: hi + lo <= 2p - 1, one min finishes.
  static __forceinline__ R reduce(R even, R odd) {
    const R hi = hi_words(even, odd);
    const R lo = lo_words(even, odd);
    return canonical(Ops::add32(hi, lo));
  }

  // a * b; a_odd and b_odd hold the odd lanes of a and b in the even positions.
  static __forceinline__ R mul(R a, R a_odd, R b, R b_odd) {
    return reduce(Ops::mul_u(a, b), Ops::mul_u(a_odd, b_odd));
  }

  // a * b + c for a b that holds one word in every lane (a broadcast
  // constant): its odd lanes already sit in the even positions, so only a is
  // shuffled, and c joins the 64-bit products (at most (p - 1)^2 + p - 1 =
  // p(p - 1), so hi stays below p) before their one reduction.
  static __forceinline__ R mul_add_by_broadcast(R a, R b, R c) {
    const R even = Ops::add64(Ops::mul_u(a, b), Ops::and_(c, Ops::low_words()));
    const R odd = Ops::add64(Ops::mul_u(Ops::odd_to_even(a), b), Ops::srl64_32(c));
    return reduce(even, odd);
  }

  // s in [0, 2^62) is hi * 2^31 + lo; hi - (p - lo) = s (mod p) is a signed
  // word in [-p, p], whose square is again below 2^62. The word is the low half
  // of each 64-bit lane, where vpmuldq reads it.
  static __forceinline__ R fold_signed(R s) { return Ops::sub32(Ops::srl64_31(s), Ops::andnot(s, Ops::p())); }

  // (x + c)^5 for canonical x, with the constant given as cm = c - p. Then
  // v = x + cm is a signed word in [-p, p - 2] that needs no reduction, and
  // the chain runs on the even and odd halves with signed products, folding
  // between them and recombining once, at the end, instead of after every
  // product.
  static __forceinline__ R add_sbox5(R x, int32_t cm) {
    const R p = Ops::p();
    const R v = Ops::add32(x, Ops::set1(cm));
    const R v_odd = Ops::odd_to_even(v);
    const R even2 = fold_signed(Ops::mul_s(v, v));
    const R odd2 = fold_signed(Ops::mul_s(v_odd, v_odd));
    const R even4 = fold_signed(Ops::mul_s(even2, even2));
    const R odd4 = fold_signed(Ops::mul_s(odd2, odd2));
    // |product| <= p^2: hi = floor(product / 2^31) lies in [-p, p - 1] and
    // lo = product mod 2^31 in [0, p].
    const R even = Ops::mul_s(even4, v);
    const R odd = Ops::mul_s(odd4, v_odd);
    const R hi = hi_words(even, odd);
    const R lo = lo_words(even, odd);
    // min(hi, hi + p) takes a negative hi up by p; then hi + lo < 2p.
    return canonical(Ops::add32(Ops::min_u32(hi, Ops::add32(hi, p)), lo));
  }
};

}  // namespace m31
