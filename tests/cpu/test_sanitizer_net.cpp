// Device memory of the cpu backend is host heap, so AddressSanitizer guards
// kernels too: a kernel that reads or writes one element past its buffer must
// end the process with the sanitizer's report. Only meaningful in the ASan build.
#include <gtest/gtest.h>

#include <cstdint>

#include "gpu-utils/launch.h"
#include "gpu-utils/runtime.h"
#include "support/sanitizer.h"

namespace {

// One thread per element; the last thread also touches element n.
__global__ void read_past_end_kernel(const uint32_t* buffer, uint32_t* sink, uint32_t n) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == n - 1) *sink = buffer[n];
}

__global__ void write_past_end_kernel(uint32_t* buffer, uint32_t n) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == n - 1) buffer[n] = 7;
}

// n elements in one cudaMalloc block; sizes that are and are not a multiple
// of the allocator's alignment, so no overrun can land in padding.
constexpr uint32_t kSizes[] = {1, 64, 100};

void overrun(bool write, uint32_t n) {
  uint32_t* buffer = nullptr;
  uint32_t* sink = nullptr;
  if (cudaMalloc(&buffer, 4 * uint64_t(n)) != cudaSuccess || cudaMalloc(&sink, 4) != cudaSuccess) return;
  if (write) {
    gpu::launch_kernel(write_past_end_kernel, dim3((n + 31) / 32), dim3(32), 0, nullptr, buffer, n);
  } else {
    gpu::launch_kernel(read_past_end_kernel, dim3((n + 31) / 32), dim3(32), 0, nullptr, buffer, sink, n);
  }
  cudaDeviceSynchronize();
}

}  // namespace

TEST(SanitizerNet, KernelOverrunsOfDeviceBuffersAreCaught) {
  if (!sanitizer::kAddress) GTEST_SKIP() << "needs the AddressSanitizer build";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (uint32_t n : kSizes) {
    SCOPED_TRACE(n);
    EXPECT_DEATH(overrun(false, n), "AddressSanitizer: heap-buffer-overflow.*READ of size 4");
    EXPECT_DEATH(overrun(true, n), "AddressSanitizer: heap-buffer-overflow.*WRITE of size 4");
  }
}
