// Streams an operation creates for its own work. The normal path
// synchronises and destroys them itself, with its checks; an operation that
// stops early (a failed step, an exception) leaves them to the destructor,
// which waits for what was queued on them before it destroys them: queued
// copies may still read the caller's buffers.
#pragma once

#include "gpu-utils/runtime.h"

namespace gpu {

template <int N>
class OwnedStreams {
 public:
  OwnedStreams() = default;
  OwnedStreams(const OwnedStreams&) = delete;
  OwnedStreams& operator=(const OwnedStreams&) = delete;
  ~OwnedStreams() {
    // Cleanup only: the failure that got us here is already pending and reported.
    for (cudaStream_t& s : stream) {
      if (s == nullptr) continue;
      (void)cudaStreamSynchronize(s);
      (void)cudaStreamDestroy(s);
    }
  }

  // Destroys stream k; it stays owned if the runtime refused.
  cudaError_t destroy(int k) {
    const cudaError_t status = cudaStreamDestroy(stream[k]);
    if (status == cudaSuccess) stream[k] = nullptr;
    return status;
  }

  cudaStream_t stream[N] = {};
};

}  // namespace gpu
