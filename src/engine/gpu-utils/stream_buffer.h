// A device buffer owned by one operation and released on that operation's
// stream. The normal path releases it (or hands it on) itself; an operation
// that stops early, or whose release failed, releases it on the way out, so
// nothing is left allocated.
#pragma once

#include "gpu-utils/runtime.h"

namespace gpu {

class StreamBuffer {
 public:
  explicit StreamBuffer(cudaStream_t& stream) : stream_(stream) {}
  StreamBuffer(const StreamBuffer&) = delete;
  StreamBuffer& operator=(const StreamBuffer&) = delete;
  ~StreamBuffer() {
    // Cleanup only: the failure that got us here is already pending and reported.
    if (ptr != nullptr) (void)cudaFreeAsync(ptr, stream_);
  }

  // Queues the release; the buffer stays owned if the runtime refused it.
  cudaError_t release() {
    const cudaError_t status = cudaFreeAsync(ptr, stream_);
    if (status == cudaSuccess) ptr = nullptr;
    return status;
  }

  // Hands the buffer to a new owner.
  void* take() {
    void* const p = ptr;
    ptr = nullptr;
    return p;
  }

  void* ptr = nullptr;

 private:
  cudaStream_t& stream_;
};

}  // namespace gpu
