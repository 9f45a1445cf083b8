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

// Full round: a constant and the S-box on every lane, then the external layer.
template <class Layers, class E, int T, class S>
__host__ __device__ __forceinline__ void full_round(E (&state)[T], const S* rc, int alpha) {
  POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) state[i] = pow_alpha(state[i] + E(rc[i]), alpha);
  Layers::external(state);
}

// Partial round: a constant and the S-box on lane 0 only, then the internal layer.
template <class Layers, class E, int T, class S, class D>
__host__ __device__ __forceinline__ void partial_round(E (&state)[T], const S* rc, int alpha, const D& diag) {
  state[0] = pow_alpha(state[0] + E(rc[0]), alpha);
  Layers::internal(state, diag);
}

// The round schedule: the external layer, floor(E/2) full rounds, R_P partial
// rounds, the remaining full rounds; the constants are consumed in array
// order, T per full round and one per partial round. Round counts below zero
// run no rounds. diag is what Layers::internal reads: the record's diagonal,
// or its rotations.
template <class Layers, class E, int T, class S, class D>
__host__ __device__ __forceinline__ void permute_rounds(E (&state)[T], const Poseidon2Constants<S>& c, const D& diag) {
  const S* rc = c.round_constants;
  const int alpha = c.alpha;
  const int first_full = c.external_rounds / 2;
  const int last_full = c.external_rounds - first_full;
  int k = 0;

  Layers::external(state);
  for (int r = 0; r < first_full; ++r, k += T) full_round<Layers>(state, rc + k, alpha);
  for (int r = 0; r < c.internal_rounds; ++r, ++k) partial_round<Layers>(state, rc + k, alpha, diag);
  for (int r = 0; r < last_full; ++r, k += T) full_round<Layers>(state, rc + k, alpha);
}

// Widths 4m with the 4x4 block M4. Lane types that rotate take the rotation
// layer when the diagonal allows it (checked per call: T comparisons, next to
// hundreds of vector multiplications); every other type, and every other
// diagonal, multiplies.
template <class M4, class E, int T, class S>
__host__ __device__ __forceinline__ void block_permutation(E (&state)[T], const Poseidon2Constants<S>& c) {
  if constexpr (rotates_lanes<E>::value) {
    ShiftDiagonal<T> shifts;
    if (read_shift_diagonal(c.internal_matrix_diag, shifts)) {
      permute_rounds<layers::BlockLayers<M4>>(state, c, shifts);
      return;
    }
  }
  permute_rounds<layers::BlockLayers<M4>>(state, c, c.internal_matrix_diag);
}

}  // namespace detail

// The Poseidon2 permutation, in place on a state of T lanes. T picks the layer
// family at compile time; the block is chosen once per call. Any mds_type
// other than CIRCULANT_M4 applies STANDARD_M4, and diffusion is not read
// because both of its values name the same internal layer; values outside the
// enumerations are refused when a record is created. Widths 2 and 3 read
// neither field nor the diagonal.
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
#endif
  if constexpr (T < 4) {
    detail::permute_rounds<layers::SmallWidthLayers>(state, c, c.internal_matrix_diag);
  } else if (c.mds_type == CIRCULANT_M4) {
    detail::block_permutation<layers::CirculantM4>(state, c);
  } else {
    detail::block_permutation<layers::StandardM4>(state, c);
  }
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
