#include "device_memory.h"

#include <unistd.h>

#include <new>

#include "allocation_table.h"
#include "block_cache.h"

namespace cpu_runtime::detail {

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

cudaError_t allocate_device(void** ptr, size_t size) {
  if (!ptr) return cudaErrorInvalidValue;
  if (size == 0) {
    *ptr = nullptr;
    return cudaSuccess;
  }
  if (size > device_capacity()) return cudaErrorMemoryAllocation;
  BlockCache& cache = BlockCache::instance();
  void* base = cache.take(size);
  if (!base) base = ::operator new (size, std::align_val_t{kDeviceAlignment}, std::nothrow);
  if (!base && cache.blocks() > 0) {
    // Idle cached blocks must not make an allocation fail: give them back and try again.
    cache.clear();
    base = ::operator new (size, std::align_val_t{kDeviceAlignment}, std::nothrow);
  }
  if (!base) return cudaErrorMemoryAllocation;
  AllocationTable::instance().insert(base, size);
  *ptr = base;
  return cudaSuccess;
}

void release_device(void* base) { ::operator delete (base, std::align_val_t{kDeviceAlignment}); }

void recycle_device(void* base, size_t size) { BlockCache::instance().put(base, size); }

}  // namespace cpu_runtime::detail
