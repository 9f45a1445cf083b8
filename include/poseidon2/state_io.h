// Moving a run-time number of lanes between memory and a state. The loops run
// over the compile-time width with a predicate per lane, so the state is never
// indexed with a run-time value and stays in registers.
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"
#include "poseidon2/unroll.h"

namespace poseidon2 {

// state = (src[0], ..., src[len - 1], 0, ..., 0) for len <= T.
template <class S, int T>
__host__ __device__ __forceinline__ void load_prefix(S (&state)[T], const S* src, uint32_t len) {
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) state[i] = uint32_t(i) < len ? src[i] : S::zero();
}

// dst[0, len) = state[0, len) for len <= T.
template <class S, int T>
__host__ __device__ __forceinline__ void store_prefix(const S (&state)[T], S* dst, uint32_t len) {
POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i)
    if (uint32_t(i) < len) dst[i] = state[i];
}

}  // namespace poseidon2
