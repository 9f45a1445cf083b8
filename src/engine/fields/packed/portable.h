// N lanes of M31 as a plain array, every operation the scalar one lane by
// lane. The reference shape of the packed types and the choice on targets
// without a vector unit we use; the loops are simple enough for the compiler
// to vectorise with whatever the target has.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"

namespace m31 {

template <int N>
struct PackedM31Portable {
  static_assert(N >= 1 && N <= 32, "lane masks are 32 bits wide");
  static constexpr int WIDTH = N;

  M31 lanes[N];

  PackedM31Portable() = default;
  // Broadcast: every lane holds s.
  __host__ __device__ __forceinline__ explicit PackedM31Portable(M31 s) {
    for (int i = 0; i < N; ++i) lanes[i] = s;
  }

  // Lane i = src[i], i < N; src needs no particular alignment.
  static __host__ __device__ __forceinline__ PackedM31Portable load(const M31* src) {
    PackedM31Portable r;
    for (int i = 0; i < N; ++i) r.lanes[i] = src[i];
    return r;
  }
  __host__ __device__ __forceinline__ void store(M31* dst) const {
    for (int i = 0; i < N; ++i) dst[i] = lanes[i];
  }

  __host__ __device__ __forceinline__ M31 lane(int i) const { return lanes[i]; }
};

template <int N>
__host__ __device__ __forceinline__ PackedM31Portable<N> operator+(PackedM31Portable<N> a, PackedM31Portable<N> b) {
  PackedM31Portable<N> r;
  for (int i = 0; i < N; ++i) r.lanes[i] = a.lanes[i] + b.lanes[i];
  return r;
}

template <int N>
__host__ __device__ __forceinline__ PackedM31Portable<N> dbl(PackedM31Portable<N> a) {
  PackedM31Portable<N> r;
  for (int i = 0; i < N; ++i) r.lanes[i] = dbl(a.lanes[i]);
  return r;
}

template <int N>
__host__ __device__ __forceinline__ PackedM31Portable<N> operator*(PackedM31Portable<N> a, PackedM31Portable<N> b) {
  PackedM31Portable<N> r;
  for (int i = 0; i < N; ++i) r.lanes[i] = a.lanes[i] * b.lanes[i];
  return r;
}

// a - b, lane by lane, for canonical operands.
template <int N>
__host__ __device__ __forceinline__ PackedM31Portable<N> operator-(PackedM31Portable<N> a, PackedM31Portable<N> b) {
  PackedM31Portable<N> r;
  for (int i = 0; i < N; ++i) {
    const uint32_t x = a.lanes[i].value(), y = b.lanes[i].value();
    r.lanes[i] = M31::from_u32(x >= y ? x - y : x - y + fp_config::modulus);
  }
  return r;
}

// a * 2^k for 0 <= k <= 30: a 31-bit rotation of each lane (2^31 = 1).
template <int N>
__host__ __device__ __forceinline__ PackedM31Portable<N> mul_pow2(PackedM31Portable<N> a, int k) {
  PackedM31Portable<N> r;
  for (int i = 0; i < N; ++i) {
    const uint32_t x = a.lanes[i].value();
    r.lanes[i] = M31::from_u32(((x << k) & fp_config::modulus) | (x >> (31 - k)));
  }
  return r;
}

// Bit i set when lane i of a and b hold the same word.
template <int N>
__host__ __device__ __forceinline__ uint32_t lane_eq(PackedM31Portable<N> a, PackedM31Portable<N> b) {
  uint32_t mask = 0;
  for (int i = 0; i < N; ++i) mask |= uint32_t(a.lanes[i] == b.lanes[i]) << i;
  return mask;
}

// The scalar lane sum in every lane, folded to canonical form (its 2^31,
// standing for 1, becomes 1) as every packed lane sum is.
template <int N, int K>
__host__ __device__ __forceinline__ PackedM31Portable<N> lane_sum(const PackedM31Portable<N> (&x)[K]) {
  PackedM31Portable<N> r;
  for (int i = 0; i < N; ++i) {
    M31 column[K];
    for (int k = 0; k < K; ++k) column[k] = x[k].lanes[i];
    const M31 s = lane_sum(column);
    r.lanes[i] = s.value() == 1u << 31 ? M31::one() : s;
  }
  return r;
}

// States of T lanes stored one after another (state s, lane i at
// states[s * T + i]) to and from T vectors (lane s of v[i] is lane i of state
// s). Only the first count states (clamped to [0, N]) are read or written;
// the vector lanes of absent states are zero.
template <int N, int T>
__host__ __device__ __forceinline__ void load_states(PackedM31Portable<N> (&v)[T], const M31* states, int count) {
  for (int i = 0; i < T; ++i)
    for (int s = 0; s < N; ++s) v[i].lanes[s] = s < count ? states[s * T + i] : M31::zero();
}

template <int N, int T>
__host__ __device__ __forceinline__ void store_states(const PackedM31Portable<N> (&v)[T], M31* states, int count) {
  for (int s = 0; s < N && s < count; ++s)
    for (int i = 0; i < T; ++i) states[s * T + i] = v[i].lanes[s];
}

}  // namespace m31
