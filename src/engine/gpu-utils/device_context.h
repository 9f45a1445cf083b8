// Where an operation's work goes: a reference to a stream-handle variable
// (read each time work is queued), the device index and an opaque handle.
// Foreign callers pass this record by address, so its 24-byte layout is fixed.
#pragma once

#include <cstdint>

#include "gpu-utils/error.h"
#include "gpu-utils/export.h"
#include "gpu-utils/runtime.h"

namespace device_context {

constexpr uint64_t MAX_DEVICES = 32;

struct DeviceContext {
  cudaStream_t& stream;
  uint64_t device_id;
  void* reserved_handle;
};

// The default stream of device 0. The handle variable is a single static of
// the library, so every caller's context refers to the same one.
M31_API DeviceContext get_default_device_context();

// The attribute record starts zero-filled, so a failed query counts the
// pointer as host memory.
static inline cudaPointerAttributes query_pointer(const void* p) {
  cudaPointerAttributes attributes{};
  // Status dropped: a failure that is not sticky is reported, a sticky one throws.
  (void)checked(cudaPointerGetAttributes(&attributes, p), "cudaPointerGetAttributes(&attributes, p)", M31_HERE);
  return attributes;
}

static inline bool is_host_memory(const cudaPointerAttributes& attributes) {
  return attributes.type == cudaMemoryTypeUnregistered || attributes.type == cudaMemoryTypeHost;
}

// True for host memory; false for memory of `device_id`; a pointer on
// another device is an argument error.
static inline bool is_host_ptr(const void* p, int device_id) {
  const cudaPointerAttributes attributes = query_pointer(p);
  if (is_host_memory(attributes)) return true;
  if (attributes.device == device_id) return false;
  argument_error("Invalid ptr", "is_host_ptr", M31_HERE);
}

// -1 for host memory, otherwise the ordinal of the device that owns it.
static inline int get_cuda_device(const void* p) {
  const cudaPointerAttributes attributes = query_pointer(p);
  return is_host_memory(attributes) ? -1 : attributes.device;
}

}  // namespace device_context
