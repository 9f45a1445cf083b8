// Kernel instances fixed at compile time on what a round does: the S-box
// exponent and the 4x4 block of the external layer, and for the batch kernel
// also the whole round schedule (and exponent) of the built-in set of its
// width. Such an instance has no run-time branch inside a round, runs the
// S-box chains of a full round side by side, and reads its constants from a
// RoundTable among its parameters: with its schedule fixed, every constant
// is an operand at an offset known to the compiler and the rounds need no
// loop at all. The launchers pick the instance once per launch; a parameter
// set no instance covers (tables too long for a RoundTable) takes the
// kernels over the record itself. The diffusion selector has no instances
// of its own: both of its values name the same internal layer.
//
// A kernel takes part as hash_many_kernel does: a template over its
// constants parameter C, declared with POSEIDON2_KERNEL_BOUNDS, whose thread
// body permutes with permute<S, T>(state, thread_constants(constants)), and
// launched from with_kernel_constants, which hands it the C of the record.
#pragma once

#include <type_traits>
#include <utility>

#include "gpu-utils/runtime.h"
#include "poseidon2/alphas.h"
#include "poseidon2/kernels/round_table.h"
#include "poseidon2/linear_layers.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

// PARTIAL: the partial rounds of a fixed schedule of EXTERNAL_ROUNDS_DEFAULT
// full rounds, or kRolled for the counts of the table, in loops.
constexpr int kRolled = -1;

template <int ALPHA, MdsType MDS, int PARTIAL>
struct Variant {
  static constexpr int alpha = ALPHA;
  static constexpr MdsType mds = MDS;
  static constexpr int partial = PARTIAL;
};

// The exponent and the partial rounds of the built-in set of width T (0 and
// kRolled for a width without one).
constexpr int builtin_alpha(int t) {
  for (const poseidon2_constants_m31::BuiltinSet& s : poseidon2_constants_m31::builtin_sets)
    if (s.width == t) return s.alpha;
  return 0;
}
constexpr int builtin_internal_rounds(int t) {
  for (const poseidon2_constants_m31::BuiltinSet& s : poseidon2_constants_m31::builtin_sets)
    if (s.width == t) return s.internal_rounds;
  return kRolled;
}

// The constants parameter of an instance of variant V: the record (what the
// cpu block bodies read, its tables in device memory) and its tables again
// as a RoundTable.
template <class S, int T, class V>
struct VariantConstants {
  using variant = V;
  Poseidon2Constants<S> record;
  RoundTable<S> table;
};

template <class C>
struct is_variant_constants : std::false_type {};
template <class S, int T, class V>
struct is_variant_constants<VariantConstants<S, T, V>> : std::true_type {};

namespace detail {

template <int T, MdsType MDS>
using LayersOf = std::conditional_t<(T < 4), layers::SmallWidthLayers,
                                    layers::BlockLayers<std::conditional_t<MDS == CIRCULANT_M4, layers::CirculantM4,
                                                                           layers::StandardM4>>>;

template <class S, int T, int PARTIAL>
using TableRoundsOf =
    std::conditional_t<PARTIAL == kRolled, TableRounds<S, T, int, int>,
                       TableRounds<S, T, std::integral_constant<int, EXTERNAL_ROUNDS_DEFAULT / 2>,
                                   std::integral_constant<int, PARTIAL>>>;

}  // namespace detail

// The permutation of variant V on one state of the element itself, on the
// device. (Packed lanes of the cpu block bodies take the record with their
// own fixed paths; host threads take a VariantView, below.)
template <class E, int T, class S, class V>
__host__ __device__ __forceinline__ void permute(E (&state)[T], const VariantConstants<S, T, V>& c) {
  if constexpr (!std::is_same_v<E, S>) {
    permute<E, T>(state, c.record);
  } else {
    detail::permute_rounds<detail::LayersOf<T, V::mds>>(state, detail::TableRoundsOf<S, T, V::partial>(c.table),
                                                        detail::FixedAlpha<V::alpha>{}, c.table.words);
  }
}

#ifndef __CUDA_ARCH__
// Host threads of a variant's kernel (the cpu device's per-thread path) run
// its table with the variant's exponent and block as run-time values: every
// variant of a width then shares one copy of the kernel's thread body and of
// the permutation, the same words.
template <class S>
struct VariantView {
  const RoundTable<S>* table;
  int alpha;
  MdsType mds;
};

template <class S, int T>
inline __attribute__((noinline)) void permute(S (&state)[T], const VariantView<S>& v) {
  const detail::TableRounds<S, T, int, int> rounds(*v.table);
  const detail::RuntimeAlpha sbox{v.alpha};
  if (T >= 4 && v.mds == CIRCULANT_M4) {
    detail::permute_rounds<detail::LayersOf<T, CIRCULANT_M4>>(state, rounds, sbox, v.table->words);
  } else {
    detail::permute_rounds<detail::LayersOf<T, STANDARD_M4>>(state, rounds, sbox, v.table->words);
  }
}
#endif

// A kernel's thread body: inlined into the kernel on the device, one
// out-of-line copy per width and kind of constants on the host, which the
// variants share through thread_constants.
#ifdef __CUDA_ARCH__
#define POSEIDON2_THREAD_BODY __forceinline__
#else
#define POSEIDON2_THREAD_BODY inline __attribute__((noinline))
#endif

// What a kernel's thread body permutes with: on the device the constants
// parameter itself, so each instance compiles its own fixed code; on the
// host a record as it is and a variant as its VariantView.
template <class C>
__host__ __device__ __forceinline__ const C& thread_constants(const C& c) {
  return c;
}
#ifndef __CUDA_ARCH__
template <class S, int T, class V>
inline VariantView<S> thread_constants(const VariantConstants<S, T, V>& c) {
  return {&c.table, V::alpha, V::mds};
}
#endif

// Calls f with the constants parameter of the instance that serves record c:
// a VariantConstants built from c and `table`, or c itself when table is
// null or c's exponent has no instance. An instance per accepted exponent
// (alphas.h) and 4x4 block; FIXED_BUILTIN: the family also has an instance
// with the schedule of the built-in set of its width fixed, taken for that
// set's exponent when the table has that schedule.
template <class S, int T, bool FIXED_BUILTIN, class F>
void with_kernel_constants(const Poseidon2Constants<S>& c, const RoundTable<S>* table, F&& f) {
  if (table == nullptr) return f(c);
  const auto of_alpha = [&](auto alpha, auto partial) {
    constexpr int A = decltype(alpha)::value, P = decltype(partial)::value;
    if constexpr (T >= 4) {
      if (c.mds_type == CIRCULANT_M4) return f(VariantConstants<S, T, Variant<A, CIRCULANT_M4, P>>{c, *table});
    }
    return f(VariantConstants<S, T, Variant<A, STANDARD_M4, P>>{c, *table});
  };
  const auto of_instance = [&](auto alpha) {
    if constexpr (FIXED_BUILTIN && decltype(alpha)::value == builtin_alpha(T)) {
      constexpr int builtin = builtin_internal_rounds(T);
      if (table->external_rounds == EXTERNAL_ROUNDS_DEFAULT && table->internal_rounds == builtin) {
        of_alpha(alpha, std::integral_constant<int, builtin>{});
        return;
      }
    }
    of_alpha(alpha, std::integral_constant<int, kRolled>{});
  };
  if (!with_alpha(c.alpha, of_instance)) f(c);
}

}  // namespace poseidon2
