#include "device_memory.h"

#include <unistd.h>

#include <new>

#include "allocation_table.h"

namespace cpu_runtime::detail {
namespace {

// The device's memory is the host's: a request larger than physical memory
// fails as a request larger than the device would, and never reaches an
// allocator that might abort (as a sanitizer's does) instead of failing.
size_t device_capacity() {
  static const size_t capacity = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long page_size = sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page_size > 0 ? static_cast<size_t>(pages) * static_cast<size_t>(page_size) : size_t{0};
  }();
  return capacity;
}

}  // namespace

cudaError_t allocate_device(void** ptr, size_t size) {
  if (!ptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  if (size > device_capacity()) return cudaErrorMemoryAllocation;
  void* base = ::operator new (size, std::align_val_t{kDeviceAlignment}, std::nothrow);
  if (!base) return cudaErrorMemoryAllocation;
  AllocationTable::instance().insert(base, size);
  *ptr = base;
  return cudaSuccess;
}

void release_device(void* base) { ::operator delete (base, std::align_val_t{kDeviceAlignment}); }

}  // namespace cpu_runtime::detail
