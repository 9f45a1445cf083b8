// Allocation and release of device memory blocks.
#pragma once

#include <cstddef>

#include "cpu_runtime/runtime.h"

namespace cpu_runtime::detail {

// Alignment of every block, as the real runtime guarantees at least 256 bytes.
constexpr size_t kDeviceAlignment = 256;

// Allocates a block and records it. Size 0 gives success and a null pointer.
cudaError_t allocate_device(void** ptr, size_t size);
// Returns a block (already removed from the table) to the host allocator.
void release_device(void* base);

}  // namespace cpu_runtime::detail
