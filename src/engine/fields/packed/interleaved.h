// K independent packed vectors used as one value of K * V::WIDTH lanes. Every
// operation is V's operation on each part, so it gives the same words lane for
// lane. Why: the permutation's S-box and lane sum are chains of dependent
// operations; with two vectors per operation the core always has independent
// work beside each chain.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"

namespace m31 {

template <class V, int K>
struct PackedM31Interleaved {
  static_assert(K >= 1, "at least one part");
  static_assert(K * V::WIDTH <= 32, "lane masks are 32 bits wide");
  static constexpr int WIDTH = K * V::WIDTH;

  V part[K];  // lanes [k * V::WIDTH, (k + 1) * V::WIDTH) are part[k]

  PackedM31Interleaved() = default;
  // Broadcast: every lane holds s.
  __forceinline__ explicit PackedM31Interleaved(M31 s) {
    for (int k = 0; k < K; ++k) part[k] = V(s);
  }

  // Lane i = src[i], i < WIDTH; src needs no particular alignment.
  static __forceinline__ PackedM31Interleaved load(const M31* src) {
    PackedM31Interleaved r;
    for (int k = 0; k < K; ++k) r.part[k] = V::load(src + k * V::WIDTH);
    return r;
  }
  __forceinline__ void store(M31* dst) const {
    for (int k = 0; k < K; ++k) part[k].store(dst + k * V::WIDTH);
  }

  // Slow; for tests and diagnostics.
  M31 lane(int i) const { return part[i / V::WIDTH].lane(i % V::WIDTH); }
};

template <class V, int K>
__forceinline__ PackedM31Interleaved<V, K> operator+(PackedM31Interleaved<V, K> a, PackedM31Interleaved<V, K> b) {
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = a.part[k] + b.part[k];
  return r;
}

template <class V, int K>
__forceinline__ PackedM31Interleaved<V, K> dbl(PackedM31Interleaved<V, K> a) {
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = dbl(a.part[k]);
  return r;
}

template <class V, int K>
__forceinline__ PackedM31Interleaved<V, K> operator*(PackedM31Interleaved<V, K> a, PackedM31Interleaved<V, K> b) {
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = a.part[k] * b.part[k];
  return r;
}

// Exists when V has it (the permutation detects the operation).
template <class V, int K>
__forceinline__ auto mul_add_by_broadcast(PackedM31Interleaved<V, K> a, PackedM31Interleaved<V, K> b,
                                          PackedM31Interleaved<V, K> c)
    -> decltype(mul_add_by_broadcast(a.part[0], b.part[0], c.part[0]), PackedM31Interleaved<V, K>()) {
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = mul_add_by_broadcast(a.part[k], b.part[k], c.part[k]);
  return r;
}

template <class V, int K, int S>
__forceinline__ PackedM31Interleaved<V, K> mul_pow2(PackedM31Interleaved<V, K> a, std::integral_constant<int, S> shift) {
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = mul_pow2(a.part[k], shift);
  return r;
}

template <class V, int K>
__forceinline__ PackedM31Interleaved<V, K> operator-(PackedM31Interleaved<V, K> a, PackedM31Interleaved<V, K> b) {
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = a.part[k] - b.part[k];
  return r;
}

template <class V, int K>
__forceinline__ PackedM31Interleaved<V, K> mul_pow2(PackedM31Interleaved<V, K> a, int shift) {
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = mul_pow2(a.part[k], shift);
  return r;
}

// Bit i set when lane i of a and b hold the same word.
template <class V, int K>
__forceinline__ uint32_t lane_eq(PackedM31Interleaved<V, K> a, PackedM31Interleaved<V, K> b) {
  uint32_t mask = 0;
  for (int k = 0; k < K; ++k) mask |= lane_eq(a.part[k], b.part[k]) << (k * V::WIDTH);
  return mask;
}

template <class V, int K, int N>
__forceinline__ PackedM31Interleaved<V, K> lane_sum(const PackedM31Interleaved<V, K> (&x)[N]) {
  V column[K][N];
  for (int n = 0; n < N; ++n)
    for (int k = 0; k < K; ++k) column[k][n] = x[n].part[k];
  PackedM31Interleaved<V, K> r;
  for (int k = 0; k < K; ++k) r.part[k] = lane_sum(column[k]);
  return r;
}

// States of T lanes stored one after another to and from T vectors, as for
// V: part k holds states [k * V::WIDTH, (k + 1) * V::WIDTH). Only the first
// count states (clamped to [0, WIDTH]) are read or written, and no address
// past them is formed; the vector lanes of absent states are zero.
template <class V, int K, int T>
__forceinline__ void load_states(PackedM31Interleaved<V, K> (&v)[T], const M31* states, int count) {
  for (int k = 0; k < K; ++k) {
    V p[T];
    if (count > k * V::WIDTH) {
      load_states(p, states + k * V::WIDTH * T, count - k * V::WIDTH);
    } else {
      for (int i = 0; i < T; ++i) p[i] = V(M31::zero());
    }
    for (int i = 0; i < T; ++i) v[i].part[k] = p[i];
  }
}

template <class V, int K, int T>
__forceinline__ void store_states(const PackedM31Interleaved<V, K> (&v)[T], M31* states, int count) {
  for (int k = 0; k < K && count > k * V::WIDTH; ++k) {
    V p[T];
    for (int i = 0; i < T; ++i) p[i] = v[i].part[k];
    store_states(p, states + k * V::WIDTH * T, count - k * V::WIDTH);
  }
}

}  // namespace m31
