// The threads of the current block as packs of K consecutive thread indices,
// for the cpu device's block bodies. Host-only: it reads the coordinates the
// cpu runtime sets before each block.
#pragma once

#include <algorithm>
#include <cstdint>

#include "gpu-utils/runtime.h"

namespace poseidon2 {
namespace packed {

// The kernels compute a thread's index as the 32-bit value blockIdx.x *
// blockDim.x + threadIdx.x and ignore threadIdx.y and .z. A 1-D block whose
// indices do not wrap past 2^32 is a run of consecutive indices that packs
// cover exactly; any other block runs thread by thread.
inline bool block_is_a_run() {
  return blockDim.y == 1 && blockDim.z == 1 && uint64_t(blockIdx.x) * blockDim.x + blockDim.x <= (uint64_t(1) << 32);
}

// Calls pack(first, count) for the block's indices below `bound`, K at a
// time (count < K only for the last pack). Requires block_is_a_run().
template <int K, class Pack>
inline void for_each_pack(uint64_t bound, Pack&& pack) {
  const uint64_t first = uint64_t(blockIdx.x) * blockDim.x;
  const uint64_t end = std::min(first + blockDim.x, bound);
  for (uint64_t i = first; i < end; i += K) pack(i, int(std::min<uint64_t>(K, end - i)));
}

// The kernel itself, once per thread of the block with its threadIdx set:
// exactly what the runtime's per-thread path does.
template <class Kernel, class... Args>
inline void run_each_thread(Kernel kernel, const Args&... args) {
  const dim3 dim = blockDim;
  for (unsigned z = 0; z < dim.z; ++z)
    for (unsigned y = 0; y < dim.y; ++y)
      for (unsigned x = 0; x < dim.x; ++x) {
        threadIdx = uint3{x, y, z};
        kernel(args...);
      }
}

}  // namespace packed
}  // namespace poseidon2
