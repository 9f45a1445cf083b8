// The one place that picks the runtime: the real CUDA runtime under nvcc, the
// CPU device otherwise. Everything else includes this header.
#pragma once

#ifdef __CUDACC__
#include <cuda_runtime.h>
#else
#include "cpu_runtime/runtime.h"
#endif
