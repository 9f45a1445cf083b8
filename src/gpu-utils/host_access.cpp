#include "gpu-utils/host_access.h"

#include <atomic>

#include "gpu-utils/runtime.h"

namespace gpu {

namespace {
std::atomic<int> forced{-1};

// A query that failed leaves its code pending in the runtime; the caller
// only learns "no", and the next runtime check must not see the code.
bool failed(cudaError_t status) {
  if (status == cudaSuccess) return false;
  (void)cudaGetLastError();
  return true;
}
}  // namespace

bool kernels_access_host_memory() {
  const int answer = forced.load(std::memory_order_relaxed);
  if (answer >= 0) return answer == 1;
  int device = 0;
#if defined(__CUDACC__) || defined(M31_BACKEND_CUDA)
  if (failed(cudaGetDevice(&device))) return false;
#endif
  int value = 0;
  if (failed(cudaDeviceGetAttribute(&value, cudaDevAttrPageableMemoryAccess, device))) return false;
  return value == 1;
}

void force_host_memory_access(int answer) { forced.store(answer, std::memory_order_relaxed); }

}  // namespace gpu
