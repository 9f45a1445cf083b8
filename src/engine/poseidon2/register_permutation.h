// The permutation of packed SIMD states with the whole state in registers,
// host only. What it fixes per call instead of per operation: every lane loop
// is unrolled over the compile-time width (so the state never goes to
// memory), alpha 5 is a fixed chain fused with the round constant's addition
// (add_sbox5 of the lane type), the diagonal is broadcast once, and a
// diagonal of -2 followed by the powers of two of the reference sets
// (tests/vectors) takes immediate shift counts. permute() uses it for the
// vector types with a fused multiply-add by a broadcast constant (the
// internal layer's d_i x_i + sigma, one reduction); it gives the words the
// generic rounds give, which tests compare with the scalar permutation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include "fields/m31.h"
#include "fields/packed/interleaved.h"
#include "poseidon2/linear_layers.h"
#include "poseidon2/shift_diagonal.h"

namespace poseidon2 {
namespace registers {

// True for lane types with mul_add_by_broadcast (found by ADL).
template <class V, class = void>
struct has_register_path : std::false_type {};
template <class V>
struct has_register_path<
    V, std::void_t<decltype(mul_add_by_broadcast(std::declval<V>(), std::declval<V>(), std::declval<V>()))>>
    : std::true_type {};

// The index i as a type whose conversion to int is inlined at every use:
// std::integral_constant's would be one out-of-line function shared by every
// SIMD path's unit in unoptimised builds.
template <int I>
struct Lane {
  static constexpr int value = I;
  __forceinline__ constexpr operator int() const { return I; }
};

// f(Lane<i>) for i = 0 .. N-1, unrolled whatever the compiler's loop
// heuristics decide, so state indices are constants.
template <class F, int... I>
__forceinline__ void each(F& f, std::integer_sequence<int, I...>) {
  (f(Lane<I>{}), ...);
}
template <int N, class F>
__forceinline__ void for_lanes(F&& f) {
  each(f, std::make_integer_sequence<int, N>{});
}

// The round constants c as the signed words c - p that add_sbox5 adds,
// converted once per call into a table the rounds broadcast from: a
// broadcast from memory costs no vector instruction, one from a general
// register would. A template over the lane type V, so that each SIMD path
// has its own copy of the conversion loop, which the compiler vectorises with
// the path's instructions; plain new[] for long schedules, since a library
// template instantiated here would be shared with the other paths' objects.
template <class V>
struct SignedConstants {
  static constexpr int LOCAL = 1024;
  int32_t local[LOCAL];
  int32_t* words;

  SignedConstants(const m31::M31* rc, int count) : words(count <= LOCAL ? local : new int32_t[size_t(count)]) {
    for (int i = 0; i < count; ++i) words[i] = int32_t(rc[i].value() - m31::fp_config::modulus);
  }
  ~SignedConstants() {
    if (words != local) delete[] words;
  }
  SignedConstants(const SignedConstants&) = delete;
  SignedConstants& operator=(const SignedConstants&) = delete;
};

// The second half of the external layer: every lane adds the sum of its
// position over all blocks.
template <class V, int T>
__forceinline__ void mix_blocks(V (&s)[T]) {
  for_lanes<4>([&](auto j) __attribute__((always_inline)) {
    V sigma = s[j];
    for_lanes<T / 4 - 1>([&](auto b) __attribute__((always_inline)) { sigma = sigma + s[4 * (b + 1) + j]; });
    for_lanes<T / 4>([&](auto b) __attribute__((always_inline)) { s[4 * b + j] = s[4 * b + j] + sigma; });
  });
}

// External layer of BlockLayers, unrolled.
template <class M4, class V, int T>
__forceinline__ void external(V (&s)[T]) {
  for_lanes<T / 4>([&](auto b) __attribute__((always_inline)) {
    M4::apply(s[4 * b], s[4 * b + 1], s[4 * b + 2], s[4 * b + 3]);
  });
  mix_blocks(s);
}

// Internal layers y_i = d_i x_i + sigma, one per kind of diagonal.

// Any diagonal: each entry broadcast once per call.
template <class V, int T>
struct MultiplyDiagonal {
  V d[T];
  explicit MultiplyDiagonal(const m31::M31* diag) {
    for_lanes<T>([&](auto i) __attribute__((always_inline)) { d[i] = V(diag[i]); });
  }
  __forceinline__ void operator()(V (&s)[T]) const {
    const V sigma = lane_sum(s);
    for_lanes<T>([&](auto i) __attribute__((always_inline)) { s[i] = mul_add_by_broadcast(s[i], d[i], sigma); });
  }
};

// Entries +-2^k read from the record: rotations by counts known per call.
template <class V, int T>
struct RotateDiagonal {
  const ShiftDiagonal<T>& d;
  __forceinline__ void operator()(V (&s)[T]) const {
    const V sigma = lane_sum(s);
    for_lanes<T>([&](auto i) __attribute__((always_inline)) {
      const V r = mul_pow2(s[i], d.shift[i]);
      s[i] = d.negative[i] ? sigma - r : sigma + r;
    });
  }
};

// -2, then 2^K for each K: -2 x0 + sigma is tail - x0 with tail the sum of
// lanes 1 .. T-1, so lane 0 needs neither a product nor a rotation.
template <class V, int... K>
struct MinusTwoThenPowers {
  static constexpr int T = int(sizeof...(K)) + 1;
  static constexpr int shift[T - 1] = {K...};
  __forceinline__ void operator()(V (&s)[T]) const {
    V rest[T - 1];
    for_lanes<T - 1>([&](auto i) __attribute__((always_inline)) { rest[i] = s[i + 1]; });
    const V tail = lane_sum(rest);
    const V sigma = tail + s[0];
    s[0] = tail - s[0];
    for_lanes<T - 1>([&](auto i) __attribute__((always_inline)) {
      if constexpr (shift[i] == 0)
        s[i + 1] = s[i + 1] + sigma;  // 2^0: the rotation would be three instructions for nothing
      else
        s[i + 1] = mul_pow2(s[i + 1], std::integral_constant<int, shift[i]>{}) + sigma;
    });
  }
};

// The reference diagonals of widths 16 and 24.
template <class V, int T>
struct reference_diagonal {
  using type = void;
};
template <class V>
struct reference_diagonal<V, 16> {
  using type = MinusTwoThenPowers<V, 0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 12, 13, 14, 15, 16>;
};
template <class V>
struct reference_diagonal<V, 24> {
  using type = MinusTwoThenPowers<V, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22>;
};

// One comparison of the whole diagonal, which the compiler turns into a few
// vector compares: the word-by-word loop took some 130 more instructions per
// call at width 24, 1 % of the permutation it selects.
template <class V, int... K>
bool matches(const m31::M31* diag, const MinusTwoThenPowers<V, K...>&) {
  static_assert(sizeof(m31::M31) == sizeof(uint32_t), "an element is its canonical word");
  constexpr uint32_t words[] = {m31::fp_config::modulus - 2, uint32_t{1} << K...};
  return std::memcmp(diag, words, sizeof words) == 0;
}

// The rounds after the first external layer, reading the signed constants
// from cm on and leaving cm past the last one read: the schedule of
// permute_rounds with alpha 5, which rounds() and the search's rounds
// (cpu/grind_rounds.h) share.
template <class M4, class V, int T, class Internal>
__forceinline__ void rounds_after_external(V (&s)[T], const int32_t*& cm, int first_full, int partial,
                                           int last_full, const Internal& internal) {
  // The S-boxes and M4 block by block: a block's four S-box results go into
  // its M4 at once, so few temporaries are live beside the state. With 16
  // AVX2 registers that takes a quarter of the memory operands out of a full
  // round at widths 16 and 24; AVX-512 code is the same either way.
  const auto full_round = [&]() __attribute__((always_inline)) {
    for_lanes<T / 4>([&](auto b) __attribute__((always_inline)) {
      for_lanes<4>([&](auto j) __attribute__((always_inline)) {
        s[4 * b + j] = add_sbox5(s[4 * b + j], cm[4 * b + j]);
      });
      M4::apply(s[4 * b], s[4 * b + 1], s[4 * b + 2], s[4 * b + 3]);
    });
    mix_blocks(s);
    cm += T;
  };
  for (int r = 0; r < first_full; ++r) full_round();
  for (int r = 0; r < partial; ++r, ++cm) {
    s[0] = add_sbox5(s[0], cm[0]);
    internal(s);
  }
  for (int r = 0; r < last_full; ++r) full_round();
}

// The whole schedule. One out-of-line copy per instantiation, as for permute.
template <class M4, class V, int T, class Internal>
__attribute__((noinline)) void rounds(V (&state)[T], const m31::M31* rc, int first_full, int partial, int last_full,
                                      const Internal& internal) {
  const SignedConstants<V> table(rc, T * (first_full + last_full) + partial);
  const int32_t* cm = table.words;
  V s[T];
  for_lanes<T>([&](auto i) __attribute__((always_inline)) { s[i] = state[i]; });
  external<M4>(s);
  rounds_after_external<M4>(s, cm, first_full, partial, last_full, internal);
  for_lanes<T>([&](auto i) __attribute__((always_inline)) { state[i] = s[i]; });
}

// f(internal layer) with the fastest layer the diagonal allows.
template <class V, int T, class F>
__forceinline__ void with_internal_layer(const m31::M31* diag, F&& f) {
  using Reference = typename reference_diagonal<V, T>::type;
  if constexpr (!std::is_void_v<Reference>) {
    if (matches(diag, Reference{})) return f(Reference{});
  }
  ShiftDiagonal<T> shifts;
  if (read_shift_diagonal(diag, shifts)) return f(RotateDiagonal<V, T>{shifts});
  f(MultiplyDiagonal<V, T>(diag));
}

template <class M4, class V, int T>
void permute_block(V (&state)[T], const m31::M31* rc, const m31::M31* diag, int first_full, int partial,
                   int last_full) {
  with_internal_layer<V, T>(diag, [&](const auto& internal) __attribute__((always_inline)) {
    rounds<M4>(state, rc, first_full, partial, last_full, internal);
  });
}

template <class V>
struct parts_of {
  static constexpr int count = 0;
};
template <class V, int K>
struct parts_of<m31::PackedM31Interleaved<V, K>> {
  static constexpr int count = K;
  using Part = V;
};

// Permutes state and returns true when this path covers the parameters
// (widths 4m, alpha 5); returns false and leaves state alone otherwise.
template <class V, int T>
bool permute(V (&state)[T], const m31::M31* rc, const m31::M31* diag, int alpha, int external_rounds,
             int internal_rounds, bool circulant) {
  if constexpr (parts_of<V>::count > 0) {
    // One part after the other: with both parts' states live at once, widths
    // 16 and 24 no longer fit the 16 AVX2 registers and spill. Every part
    // has the same parameters, so only the first can refuse, before any
    // lane has changed.
    using Part = typename parts_of<V>::Part;
    for (int k = 0; k < parts_of<V>::count; ++k) {
      Part p[T];
      for_lanes<T>([&](auto i) __attribute__((always_inline)) { p[i] = state[i].part[k]; });
      if (!permute(p, rc, diag, alpha, external_rounds, internal_rounds, circulant)) return false;
      for_lanes<T>([&](auto i) __attribute__((always_inline)) { state[i].part[k] = p[i]; });
    }
    return true;
  } else if constexpr (T % 4 != 0) {
    return false;
  } else {
    if (alpha != 5) return false;
    const int first_full = external_rounds / 2;
    const int last_full = external_rounds - first_full;
    if (circulant)
      permute_block<layers::CirculantM4>(state, rc, diag, first_full, internal_rounds, last_full);
    else
      permute_block<layers::StandardM4>(state, rc, diag, first_full, internal_rounds, last_full);
    return true;
  }
}

}  // namespace registers
}  // namespace poseidon2
