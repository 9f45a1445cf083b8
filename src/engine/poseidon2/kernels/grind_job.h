// What every body of the grind kernel (kernels/grind.h) shares: the job of a
// search and the words of a batch kept in device memory.
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"

namespace poseidon2 {

// No candidate found: above every candidate, which are field elements.
inline constexpr uint32_t kNoWitness = 0xffffffffu;

template <class S, int T>
struct GrindJob {
  S state[T];         // the absorbed state, with anything at `position`
  uint32_t position;  // the lane the candidate is written to
  uint32_t output;    // the lane whose low bits are tested
  uint32_t mask;      // 2^bits - 1
};

// A batch's words, set to {kNoWitness, 0} before it runs: the smallest hit
// so far, and how many blocks have claimed their candidates. The cpu
// device's block bodies take candidates in claim order (cpu/grind.h); GPU
// threads go by their index, since the GPU starts blocks in index order.
// On lines of their own: every pack reads found, every block writes claimed.
struct GrindWords {
  alignas(64) uint32_t found;
  alignas(64) uint32_t claimed;
};

__host__ __device__ __forceinline__ uint32_t load_found(const uint32_t* found) {
#ifdef __CUDA_ARCH__
  return *static_cast<const volatile uint32_t*>(found);
#else
  return __atomic_load_n(found, __ATOMIC_RELAXED);
#endif
}

__host__ __device__ __forceinline__ void lower_found(uint32_t* found, uint32_t candidate) {
#ifdef __CUDA_ARCH__
  atomicMin(found, candidate);
#else
  uint32_t seen = __atomic_load_n(found, __ATOMIC_RELAXED);
  while (candidate < seen &&
         !__atomic_compare_exchange_n(found, &seen, candidate, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
#endif
}

}  // namespace poseidon2
