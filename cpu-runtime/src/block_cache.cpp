#include "block_cache.h"

#include <algorithm>
#include <vector>

#include "device_memory.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CPU_RUNTIME_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CPU_RUNTIME_SANITIZED 1
#endif
#endif

namespace cpu_runtime::detail {
namespace {

size_t cache_limit() {
#ifdef CPU_RUNTIME_SANITIZED
  return 0;
#else
  // Enough for the staging blocks of a few large batches in flight, small
  // enough that the memory held idle stays a minor share of the machine's.
  constexpr size_t kMaxCachedBytes = size_t{512} << 20;
  return std::min(kMaxCachedBytes, device_capacity() / 8);
#endif
}

}  // namespace

BlockCache& BlockCache::instance() {
  // Never destroyed, like the allocation table: releases queued by static
  // destructors at exit still find it.
  static BlockCache* cache = new BlockCache;
  return *cache;
}

BlockCache::BlockCache() : limit_(cache_limit()) {}

void* BlockCache::take(size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = by_size_.find(size);
  if (it == by_size_.end()) return nullptr;
  const List::iterator entry = it->second.back();
  void* base = entry->base;
  it->second.pop_back();
  if (it->second.empty()) by_size_.erase(it);
  by_age_.erase(entry);
  bytes_ -= size;
  return base;
}

BlockCache::Entry BlockCache::pop_oldest() {
  const Entry oldest = by_age_.front();
  auto it = by_size_.find(oldest.size);
  it->second.pop_front();
  if (it->second.empty()) by_size_.erase(it);
  by_age_.pop_front();
  bytes_ -= oldest.size;
  return oldest;
}

void BlockCache::put(void* base, size_t size) {
  if (size > limit_) {
    release_device(base);
    return;
  }
  std::vector<void*> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (bytes_ + size > limit_) dropped.push_back(pop_oldest().base);
    by_age_.push_back(Entry{base, size});
    by_size_[size].push_back(std::prev(by_age_.end()));
    bytes_ += size;
  }
  // Unmapping a large block takes a while; nobody waits on the lock for it.
  for (void* p : dropped) release_device(p);
}

void BlockCache::clear() {
  std::vector<void*> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    while (!by_age_.empty()) dropped.push_back(pop_oldest().base);
  }
  for (void* p : dropped) release_device(p);
}

size_t BlockCache::blocks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return by_age_.size();
}

size_t BlockCache::bytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return bytes_;
}

}  // namespace cpu_runtime::detail
