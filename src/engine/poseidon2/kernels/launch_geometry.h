// The launch geometry of every kernel: one-dimensional blocks of
// kThreadsPerBlock threads, one item (state, row, node) per thread. Under
// nvcc each kernel declares it with POSEIDON2_KERNEL_BOUNDS, which also asks
// ptxas for enough resident blocks per multiprocessor: three quarters of the
// threads it can hold for widths up to 16, half for wider states, which caps
// the registers per thread accordingly.
#pragma once

#include <cstdint>

namespace poseidon2 {

constexpr uint32_t kThreadsPerBlock = 128;

// Blocks for `items` threads: ceil(items / kThreadsPerBlock).
constexpr uint32_t blocks_for(uint64_t items) {
  return uint32_t(items / kThreadsPerBlock + (items % kThreadsPerBlock != 0));
}

#ifdef __CUDACC__
// Threads one multiprocessor holds at once, by compute capability (the host
// pass sees no architecture and needs none).
constexpr int resident_threads_per_multiprocessor() {
#if !defined(__CUDA_ARCH__)
  return 2048;
#elif __CUDA_ARCH__ == 750
  return 1024;
#elif __CUDA_ARCH__ == 860 || __CUDA_ARCH__ == 870 || __CUDA_ARCH__ == 890
  return 1536;
#else
  return 2048;
#endif
}

constexpr int min_blocks_per_multiprocessor(int width) {
  const int threads = resident_threads_per_multiprocessor() * (width <= 16 ? 3 : 2) / 4;
  return threads / int(kThreadsPerBlock);
}

#define POSEIDON2_KERNEL_BOUNDS(T) \
  __launch_bounds__(::poseidon2::kThreadsPerBlock, ::poseidon2::min_blocks_per_multiprocessor(T))
#else
#define POSEIDON2_KERNEL_BOUNDS(T)
#endif

}  // namespace poseidon2
