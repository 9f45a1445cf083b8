// Whether a device is there to run kernels: always on the cpu backend; on the
// cuda backend only on a machine with a GPU and a driver. Used by tests and
// benchmarks alike, so it needs no test framework (REQUIRE_DEVICE, a macro,
// needs GoogleTest only where it is used).
#pragma once

#include <string>

#include "gpu-utils/runtime.h"

// Why no kernel can run here, or "" when a device is there. A failed query
// leaves a pending error, cleared here so that it cannot surface later.
inline std::string no_device_reason() {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  if (status != cudaSuccess) {
    (void)cudaGetLastError();
    return std::string("cudaGetDeviceCount: ") + cudaGetErrorString(status);
  }
  return count > 0 ? "" : "cudaGetDeviceCount: 0 devices";
}

inline bool have_device() { return no_device_reason().empty(); }

#define REQUIRE_DEVICE()                                                                      \
  do {                                                                                        \
    const std::string no_device_ = no_device_reason();                                        \
    if (!no_device_.empty())                                                                  \
      GTEST_SKIP() << "no CUDA device is available here, so no kernel can run (" << no_device_ \
                   << ")";                                                                    \
  } while (0)
