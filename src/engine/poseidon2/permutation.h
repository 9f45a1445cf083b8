// The Poseidon2 permutation of one state of T lanes, and the parameter record
// every kernel receives by value. One template over the lane type E (the
// scalar field element or a packed vector of them) and the width T.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/linear_layers.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/unroll.h"
#include "poseidon2/widths.h"

#ifndef __CUDACC__
#include <type_traits>

#include "poseidon2/alphas.h"
#include "poseidon2/register_permutation.h"
#endif

// Device code inlines the permutation at every use so the state stays in
// registers. Host code keeps one out-of-line copy per instantiation: the
// kernels use it at several points each, and inlining them all multiplies
// compile time and code size for no gain.
#ifdef __CUDA_ARCH__
#define POSEIDON2_PERMUTE_INLINE __forceinline__
#else
#define POSEIDON2_PERMUTE_INLINE inline __attribute__((noinline))
#endif

namespace poseidon2 {

constexpr int32_t EXTERNAL_ROUNDS_DEFAULT = 8;

enum MdsType : int32_t { STANDARD_M4 = 0, CIRCULANT_M4 = 1 };
enum DiffusionStrategy : int32_t { STANDARD_DIFFUSION = 0, ALTERNATE_DIFFUSION = 1 };

// Parameters of one permutation instance. Both pointers address one device
// block (the diagonal first, the round constants after it) owned by the record
// that filled it; by-value copies own nothing.
template <class S>
struct Poseidon2Constants {
  int32_t width;
  int32_t alpha;
  int32_t internal_rounds;
  int32_t external_rounds;
  S* round_constants = nullptr;
  S* internal_matrix_diag = nullptr;
  MdsType mds_type;
  DiffusionStrategy diffusion;
};

namespace detail {

// The S-box of a record: its run-time alpha, the same for every lane.
struct RuntimeAlpha {
  int alpha;
  template <class E>
  __host__ __device__ __forceinline__ E operator()(E x) const {
    return pow_alpha(x, alpha);
  }
};

// The S-box of an exponent fixed at compile time: one straight chain.
template <int ALPHA>
struct FixedAlpha {
  template <class E>
  __host__ __device__ __forceinline__ E operator()(E x) const {
    using m31::pow_alpha;  // named with template arguments, found by ADL only once a template is visible
    return pow_alpha<ALPHA>(x);
  }
};

// Full round: a constant and the S-box on every lane, then the external layer.
template <class Layers, class E, int T, class S, class Sbox>
__host__ __device__ __forceinline__ void full_round(E (&state)[T], const S* rc, const Sbox& sbox) {
  POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) state[i] = sbox(state[i] + E(rc[i]));
  Layers::external(state);
}

// Partial round: a constant and the S-box on lane 0 only, then the internal layer.
template <class Layers, class E, int T, class S, class Sbox, class D>
__host__ __device__ __forceinline__ void partial_round(E (&state)[T], const S* rc, const Sbox& sbox, const D& diag) {
  state[0] = sbox(state[0] + E(rc[0]));
  Layers::internal(state, diag);
}

// The round constants of a record, in array order: T per full round of the
// first half, one per partial round, T per full round of the second half;
// at(k) is constant k. Round counts below zero run no rounds.
template <class S, int T>
struct RecordRounds {
  const S* rc;
  int first_full, partial, last_full;

  __host__ __device__ __forceinline__ explicit RecordRounds(const Poseidon2Constants<S>& c)
      : rc(c.round_constants),
        first_full(c.external_rounds / 2),
        partial(c.internal_rounds),
        last_full(c.external_rounds - c.external_rounds / 2) {}
  __host__ __device__ __forceinline__ const S* at(int k) const { return rc + k; }
};

// The round schedule: the external layer, the first full rounds, the partial
// rounds, the remaining full rounds, the constants consumed in array order;
// a count below zero runs no rounds. `rounds` gives the counts and the
// constants (RecordRounds, or a kernel's own table); counts that are
// compile-time constants unroll the loops completely on the device, the
// others stay loops. diag is what Layers::internal reads: the record's
// diagonal, or its rotations.
template <class Layers, class E, int T, class Rounds, class Sbox, class D>
__host__ __device__ __forceinline__ void permute_rounds(E (&state)[T], const Rounds& rounds, const Sbox& sbox,
                                                        const D& diag) {
  Layers::external(state);
  // One loop over the full rounds with the partial rounds run inside it, at
  // the middle: a single copy of the full round in a rolled schedule.
  const int first = rounds.first_full > 0 ? int(rounds.first_full) : 0;
  const int full = first + (rounds.last_full > 0 ? int(rounds.last_full) : 0);
  int k = 0;
  POSEIDON2_UNROLL_ROUNDS
  for (int r = 0; r <= full; ++r) {
    if (r == first) {
      POSEIDON2_UNROLL_ROUNDS
      for (int p = 0; p < rounds.partial; ++p, ++k) partial_round<Layers>(state, rounds.at(k), sbox, diag);
    }
    if (r == full) break;
    full_round<Layers>(state, rounds.at(k), sbox);
    k += T;
  }
}

// Widths 4m with the 4x4 block M4. Lane types that rotate take the rotation
// layer when the diagonal allows it (checked per call: T comparisons, next to
// hundreds of vector multiplications); every other type, and every other
// diagonal, multiplies.
template <class M4, class E, int T, class S, class Sbox>
__host__ __device__ __forceinline__ void block_permutation(E (&state)[T], const Poseidon2Constants<S>& c,
                                                           const Sbox& sbox) {
  const RecordRounds<S, T> rounds(c);
  if constexpr (rotates_lanes<E>::value) {
    ShiftDiagonal<T> shifts;
    if (read_shift_diagonal(c.internal_matrix_diag, shifts)) {
      permute_rounds<layers::BlockLayers<M4>>(state, rounds, sbox, shifts);
      return;
    }
  }
  permute_rounds<layers::BlockLayers<M4>>(state, rounds, sbox, c.internal_matrix_diag);
}

}  // namespace detail

namespace detail {

// The permutation with a given S-box; see permute().
template <class E, int T, class S, class Sbox>
__host__ __device__ __forceinline__ void permute_with(E (&state)[T], const Poseidon2Constants<S>& c,
                                                      const Sbox& sbox) {
  if constexpr (T < 4) {
    permute_rounds<layers::SmallWidthLayers>(state, RecordRounds<S, T>(c), sbox, c.internal_matrix_diag);
  } else if (c.mds_type == CIRCULANT_M4) {
    block_permutation<layers::CirculantM4>(state, c, sbox);
  } else {
    block_permutation<layers::StandardM4>(state, c, sbox);
  }
}

}  // namespace detail

// The Poseidon2 permutation, in place on a state of T lanes. T picks the layer
// family at compile time; the block is chosen once per call. Any mds_type
// other than CIRCULANT_M4 applies STANDARD_M4, and diffusion is not read
// because both of its values name the same internal layer; values outside the
// enumerations are refused when a record is created. Widths 2 and 3 read
// neither field nor the diagonal. A single host state takes the S-box of its
// exponent as a fixed chain (the run-time exponent's switch would sit in
// every S-box); the device's kernels have fixed instances of their own
// (kernels/variants.h).
template <class E, int T, class S>
__host__ __device__ POSEIDON2_PERMUTE_INLINE void permute(E (&state)[T], const Poseidon2Constants<S>& c) {
  static_assert(is_supported_width(T), "T must be one of poseidon2::supported_widths");
#ifndef __CUDACC__
  // SIMD lane types keep the state in registers where the parameters allow.
  if constexpr (registers::has_register_path<E>::value && std::is_same_v<S, m31::M31>) {
    if (registers::permute(state, c.round_constants, c.internal_matrix_diag, c.alpha, c.external_rounds,
                           c.internal_rounds, c.mds_type == CIRCULANT_M4))
      return;
  }
  if constexpr (std::is_same_v<E, S>) {
    if (with_alpha(c.alpha, [&](auto alpha) {
          detail::permute_with(state, c, detail::FixedAlpha<decltype(alpha)::value>{});
        }))
      return;
  }
#endif
  detail::permute_with(state, c, detail::RuntimeAlpha{c.alpha});
}

// Host code that holds a state of a width known only at run time (host
// verification, tests): the permutation of the c.width lanes at state; false,
// and state untouched, when no instance has that width.
template <class S>
bool permute_lanes(S* state, const Poseidon2Constants<S>& c) {
  return with_width(uint32_t(c.width), [&](auto w) {
    constexpr int T = decltype(w)::value;
    S s[T];
    for (int i = 0; i < T; ++i) s[i] = state[i];
    permute<S, T>(s, c);
    for (int i = 0; i < T; ++i) state[i] = s[i];
  });
}

}  // namespace poseidon2
