/*
 * Keeps live allocations in a map ordered by base address, with a running byte total, behind one
 * reader-writer lock. Changes take the lock exclusively and queries share it. The address and
 * range checks find their candidate through at_or_below, which does not lock, so its caller must
 * hold the lock.
 */
#include "allocation_table.h"

#include <mutex>

namespace cpu_runtime::detail {

AllocationTable& AllocationTable::instance() {
  // Never destroyed: frees made from static destructors at exit still find it.
  static AllocationTable* table = new AllocationTable;
  return *table;
}

void AllocationTable::insert(void* base, size_t size) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  by_base_.emplace(reinterpret_cast<uintptr_t>(base), size);
  bytes_ += size;
}

bool AllocationTable::take(void* base, size_t* size) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  auto it = by_base_.find(reinterpret_cast<uintptr_t>(base));
  if (it == by_base_.end()) return false;
  *size = it->second;
  bytes_ -= it->second;
  by_base_.erase(it);
  return true;
}

AllocationTable::Map::const_iterator AllocationTable::at_or_below(uintptr_t address) const {
  // upper_bound gives the first base above the address, so the entry before it is the candidate;
  // begin() means there is none, even in an empty map.
  auto it = by_base_.upper_bound(address);
  return it == by_base_.begin() ? by_base_.end() : std::prev(it);
}

bool AllocationTable::contains(const void* p) const {
  const auto address = reinterpret_cast<uintptr_t>(p);
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = at_or_below(address);
  return it != by_base_.end() && address - it->first < it->second;
}

bool AllocationTable::holds_range(const void* p, size_t count) const {
  const auto address = reinterpret_cast<uintptr_t>(p);
  std::shared_lock<std::shared_mutex> lock(mutex_);
  auto it = at_or_below(address);
  if (it == by_base_.end()) return false;
  const size_t offset = address - it->first;
  // Subtracting the offset, rather than adding count to it, cannot wrap: with size 100 and offset
  // 60, a count of 40 passes and 41 fails.
  return offset < it->second && count <= it->second - offset;
}

bool AllocationTable::is_host_range(const void* p, size_t count) const {
  const auto address = reinterpret_cast<uintptr_t>(p);
  if (address == 0 || count > UINTPTR_MAX - address) return false;
  const uintptr_t end = address + count;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  // Only the last allocation starting before `end` can reach into the range.
  auto it = at_or_below(end - 1);
  // Touching is not overlapping: an allocation at 0x1000 of size 0x100 leaves a range starting at
  // 0x1100 as host memory.
  return it == by_base_.end() || it->first + it->second <= address;
}

size_t AllocationTable::count() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return by_base_.size();
}

size_t AllocationTable::bytes() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return bytes_;
}

}  // namespace cpu_runtime::detail
