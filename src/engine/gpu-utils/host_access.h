// Whether kernels may read and write the caller's host buffers in place: the
// device reports access to pageable host memory (the cpu device always does;
// a GPU does with heterogeneous memory management). The batch flows then hand
// host buffers to their kernels as they are, with no staging copies.
#pragma once

#include "gpu-utils/export.h"

namespace gpu {

// The answer for the calling thread's current device. A failed query counts
// as no, and its error is not left pending.
M31_API bool kernels_access_host_memory();

// For tests of the staging flows: 0 or 1 forces the answer, -1 (the start
// value) asks the device again.
M31_API void force_host_memory_access(int answer);

}  // namespace gpu
