// Blocks released by cudaFreeAsync, kept for a later allocation of the same
// size. A fresh large block costs a mapping and a page fault per page on first
// touch; a batch that stages through equal-sized blocks call after call gets
// warm memory back instead. Only blocks whose release already ran on their
// stream are kept, so no queued work can still touch them. Cached blocks are
// not in the allocation table: they are free memory as far as callers know.
#pragma once

#include <cstddef>
#include <deque>
#include <list>
#include <mutex>
#include <new>
#include <unordered_map>

namespace cpu_runtime::detail {

class BlockCache {
 public:
  static BlockCache& instance();

  // Removes and returns a cached block of exactly `size` bytes (the newest,
  // the likeliest to be in the CPU caches); null when there is none. Exact
  // sizes keep every block exactly as large as requested.
  void* take(size_t size);
  // Keeps a released block, dropping the oldest ones to stay within the
  // limit; a block larger than the limit goes straight back to the host.
  void put(void* base, size_t size);
  // Returns every cached block to the host.
  void clear();

  size_t blocks() const;
  size_t bytes() const;
  // 0 in sanitizer builds: there every release goes back to the host, so a
  // use after free still hits poisoned memory instead of a recycled block.
  size_t limit() const { return limit_; }

  // Held by the forking thread across fork() (fork.cpp), so that the child's
  // copy of the cache is whole. The child gets a new lock: the held one
  // belongs to a thread id that the child's thread no longer has.
  void lock_for_fork() { mutex_.lock(); }
  void unlock_after_fork() { mutex_.unlock(); }
  void unlock_in_child() { new (&mutex_) decltype(mutex_)(); }

 private:
  struct Entry {
    void* base;
    size_t size;
  };
  using List = std::list<Entry>;

  BlockCache();
  // Caller holds mutex_. Unlinks the oldest entry and returns its block.
  Entry pop_oldest();

  const size_t limit_;
  mutable std::mutex mutex_;
  List by_age_;  // oldest first
  // Per size, the entries of that size, oldest first.
  std::unordered_map<size_t, std::deque<List::iterator>> by_size_;
  size_t bytes_ = 0;
};

}  // namespace cpu_runtime::detail
