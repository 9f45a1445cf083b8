// The launch geometry of every kernel: one-dimensional blocks of
// kThreadsPerBlock threads, one item (state, row, node) per thread. Under
// nvcc each kernel declares it with POSEIDON2_KERNEL_BOUNDS, which also asks
// ptxas for enough resident blocks per multiprocessor, and so caps the
// registers per thread: three quarters of the threads a multiprocessor holds
// for the fixed variants of widths up to 16, half for wider ones. The
// kernels over the record, the fallback for tables too long for a launch's
// parameters, read every constant from memory into a register and get a
// quarter less: half, and three eighths for widths above 16.
#pragma once

#include <cstdint>

#include "gpu-utils/runtime.h"

namespace poseidon2 {

constexpr uint32_t kThreadsPerBlock = 128;

// Blocks for `items` threads: ceil(items / kThreadsPerBlock).
constexpr uint32_t blocks_for(uint64_t items) {
  return uint32_t(items / kThreadsPerBlock + (items % kThreadsPerBlock != 0));
}

// The item of the calling thread: blockIdx.x * blockDim.x + threadIdx.x as
// a 32-bit value. A template, so that nvcc's host pass, which has no thread
// coordinates, never compiles it.
template <class = void>
__host__ __device__ __forceinline__ uint32_t item_index() {
  return blockIdx.x * blockDim.x + threadIdx.x;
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

// Eighths of a multiprocessor's threads a kernel asks to keep resident.
constexpr int resident_eighths(int width, bool fixed_variant) {
  if (fixed_variant) return width <= 16 ? 6 : 4;
  return width <= 16 ? 4 : 3;
}

constexpr int min_blocks_per_multiprocessor(int width, bool fixed_variant) {
  return resident_threads_per_multiprocessor() * resident_eighths(width, fixed_variant) / 8 / int(kThreadsPerBlock);
}

#define POSEIDON2_KERNEL_BOUNDS(T, FIXED_VARIANT) \
  __launch_bounds__(::poseidon2::kThreadsPerBlock, ::poseidon2::min_blocks_per_multiprocessor(T, FIXED_VARIANT))
#else
#define POSEIDON2_KERNEL_BOUNDS(T, FIXED_VARIANT)
#endif

}  // namespace poseidon2
