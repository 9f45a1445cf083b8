// The live device allocations (base and size), so that pointers and copy
// ranges can be classified as device or host memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <shared_mutex>

namespace cpu_runtime::detail {

class AllocationTable {
 public:
  static AllocationTable& instance();

  void insert(void* base, size_t size);
  // Removes the allocation that starts exactly at `base`; false (and nothing
  // changes) when `base` is not the base of a live allocation.
  bool take(void* base, size_t* size);

  // True when `p` lies inside a live allocation.
  bool contains(const void* p) const;
  // True when the non-empty range [p, p + count) lies inside one live allocation.
  bool holds_range(const void* p, size_t count) const;
  // True when the non-empty range [p, p + count) is valid host memory as far
  // as the table knows: not null, not wrapping, overlapping no allocation.
  bool is_host_range(const void* p, size_t count) const;

  size_t count() const;
  size_t bytes() const;

  // Held by the forking thread across fork() (fork.cpp), so that the child's
  // copy of the table is whole. The child gets a new lock: the held one
  // belongs to a thread id that the child's thread no longer has.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void unlock_in_child() { new (&mutex_) decltype(mutex_)(); }

 private:
  using Map = std::map<uintptr_t, size_t>;
  // The allocation with the largest base not above `address`, or end().
  Map::const_iterator at_or_below(uintptr_t address) const;

  mutable std::shared_mutex mutex_;
  Map by_base_;
  size_t bytes_ = 0;
};

}  // namespace cpu_runtime::detail
