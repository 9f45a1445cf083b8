// Proof-of-work search of a duplex transcript: one GPU thread per candidate
// witness. Every candidate starts from the same state (the absorb the
// transcript would perform, passed by value so it sits in the parameter
// bank) and differs only at the witness position; a thread permutes it and
// keeps the candidate when the lane the next sample reads has its low bits
// zero. The smallest hit of the launch is kept in words->found by an atomic
// minimum, and a thread whose candidate lies above a hit already found stops
// early.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/kernels/grind_job.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/permutation.h"
#include "poseidon2/unroll.h"

namespace poseidon2 {

// Candidates first .. first + count - 1, all below p. C is the constants
// parameter: the record, or the VariantConstants of a fixed instance
// (kernels/variants.h).
template <class S, int T, class C>
__host__ __device__ POSEIDON2_THREAD_BODY void grind_thread(const GrindJob<S, T>& job, uint32_t first, uint32_t count,
                                                            GrindWords* words, const C& constants) {
  const uint32_t idx = item_index();
  if (idx >= count) return;
  const uint32_t candidate = first + idx;
  if (candidate > load_found(&words->found)) return;
  // Lanes chosen by comparison, not by a run-time index, so the state stays
  // in registers on the device; the output lane is picked with a mask, since
  // nvcc turns a chain of selects back into an indexed (stack) read.
  S state[T];
  POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) state[i] = uint32_t(i) == job.position ? S::from_u32(candidate) : job.state[i];
  permute<S, T>(state, constants);
  uint32_t tested = 0;
  POSEIDON2_UNROLL
  for (int i = 0; i < T; ++i) tested |= state[i].value() & (0u - uint32_t(uint32_t(i) == job.output));
  if ((tested & job.mask) == 0) lower_found(&words->found, candidate);
}

template <class S, int T, class C = Poseidon2Constants<S>>
__global__ void POSEIDON2_KERNEL_BOUNDS(T, is_variant_constants<C>::value)
    grind_kernel(const GrindJob<S, T> job, uint32_t first, uint32_t count, GrindWords* words, const C constants) {
  grind_thread<S, T>(job, first, count, words, thread_constants(constants));
}

template <class S, int T>
struct GrindBlock;

}  // namespace poseidon2

#ifndef __CUDACC__
#include "poseidon2/cpu/grind.h"
#endif
