// Whether a device is there to run kernels: always on the cpu backend; on the
// cuda backend only on a machine with a GPU and a driver.
#pragma once

#include <gtest/gtest.h>

#include "gpu-utils/runtime.h"

inline bool have_device() {
  int count = 0;
  const cudaError_t status = cudaGetDeviceCount(&count);
  if (status != cudaSuccess) (void)cudaGetLastError();
  return status == cudaSuccess && count > 0;
}

#define REQUIRE_DEVICE()                                                                            \
  do {                                                                                              \
    if (!have_device()) GTEST_SKIP() << "no CUDA device is available here, so no kernel can run"; \
  } while (0)
