// Allocation and release of device memory blocks.
#pragma once

#include <cstddef>

#include "cpu_runtime/runtime.h"

namespace cpu_runtime::detail {

// Alignment of every block, as the real runtime guarantees at least 256 bytes.
constexpr size_t kDeviceAlignment = 256;

// The host's physical memory, which is the device's.
size_t device_capacity();

// Allocates a block and records it, taking a cached block of exactly `size`
// bytes when there is one. Size 0 gives success and a null pointer.
cudaError_t allocate_device(void** ptr, size_t size);
// Returns a block (already removed from the table) to the host allocator.
void release_device(void* base);
// Hands a block (already removed from the table) to the cache of released
// blocks, for reuse by a later allocation of the same size.
void recycle_device(void* base, size_t size);

}  // namespace cpu_runtime::detail
