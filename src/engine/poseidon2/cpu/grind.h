// grind_kernel (kernels/grind.h) for a whole block on the cpu device: the
// block's candidates are tried K at a time as one packed state (K the packed
// width), in ascending order, so the block's first hit is its smallest and
// ends the block. Parameters the register search (cpu/grind_rounds.h) serves
// go there; any others broadcast the fixed lanes once per block, and a pack
// writes its K candidates into the witness lane and permutes. Host-only.
//
// A block takes the candidates of the next block index not yet claimed, not
// those of its own: the pool hands each worker a contiguous range of blocks,
// so by index the worker holding the smallest hit would scan its range from
// the start while the ranges below it are finished, up to the whole batch's
// time. In claim order every worker is near the same candidate, and the
// batch ends a few packs past its smallest hit. Every block of a launch
// comes here or every block goes thread by thread (a grind grid is a run of
// 1-D blocks, and the path is chosen once), so the claims cover the grid.
#pragma once

#include <cstdint>
#include <type_traits>

#include "fields/m31.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/cpu/grind_rounds.h"
#include "poseidon2/cpu/path_block.h"
#include "poseidon2/kernels/grind.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S, int T>
struct GrindBlock : PathBlock<GrindBlock, S, T> {
  static_assert(std::is_same_v<S, m31::M31>, "packed states exist for the M31 element");
  static constexpr auto kernel = grind_kernel<S, T>;

  template <class P>
  static void run_packed(const GrindJob<S, T> job, uint32_t first, uint32_t count, GrindWords* words,
                         const Poseidon2Constants<S> constants) {
    constexpr int K = P::WIDTH;
    uint32_t* const found = &words->found;
    // Any block still to claim lies above every block claimed, one of which
    // holds the hit: the rest of the batch ends without touching the claim
    // word, which the workers would otherwise take in turns.
    if (load_found(found) != kNoWitness) return;
    const uint64_t index = __atomic_fetch_add(&words->claimed, 1u, __ATOMIC_RELAXED);
    const uint64_t begin = index * blockDim.x;
    const uint64_t end = begin + blockDim.x < count ? begin + blockDim.x : uint64_t(count);
    if (begin >= end) return;
    using V = typename registers::search_lanes<P>::type;
    if (registers::search_block<V, T>(job, first + uint32_t(begin), uint32_t(end - begin), found, constants)) return;
    P fixed[T];
    for (int i = 0; i < T; ++i) fixed[i] = P(job.state[i]);
    alignas(64) S lanes[K];
    for (uint64_t i = begin; i < end; i += K) {
      const uint32_t base = first + uint32_t(i);
      if (base > load_found(found)) return;
      const int n = end - i < uint64_t(K) ? int(end - i) : K;
      // Lanes past the block's end repeat its last candidate, which is below p.
      for (int s = 0; s < K; ++s) lanes[s] = S::from_u32(base + uint32_t(s < n ? s : n - 1));
      P state[T];
      for (int l = 0; l < T; ++l) state[l] = fixed[l];
      state[job.position] = P::load(lanes);
      permute<P, T>(state, constants);
      state[job.output].store(lanes);
      for (int s = 0; s < n; ++s)
        if ((lanes[s].value() & job.mask) == 0) {
          lower_found(found, base + uint32_t(s));
          return;
        }
    }
  }
};

}  // namespace poseidon2
