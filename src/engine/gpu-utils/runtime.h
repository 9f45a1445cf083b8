// The one place that picks the runtime: the real CUDA runtime under nvcc, the
// CPU device otherwise. Everything else includes this header. A host-compiled
// caller of the cuda backend's C++ interface gets the real runtime too: the
// backend's targets define M31_BACKEND_CUDA for it.
#pragma once

#if defined(__CUDACC__) || defined(M31_BACKEND_CUDA)
#include <cuda_runtime.h>
#else
#include "cpu_runtime/runtime.h"
#endif
