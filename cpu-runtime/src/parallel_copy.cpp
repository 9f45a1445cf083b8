#include "parallel_copy.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "block_pool.h"

namespace cpu_runtime::detail {
namespace {

// Big enough that claiming a chunk is noise, small enough that 64 MiB still
// spreads evenly over all cores.
constexpr size_t kCopyChunk = size_t{1} << 20;

bool overlap(const void* dst, const void* src, size_t count) {
  const auto d = reinterpret_cast<uintptr_t>(dst);
  const auto s = reinterpret_cast<uintptr_t>(src);
  return d < s + count && s < d + count;
}

// Chunk blockIdx.x of the copy, as one block of a launch on the pool.
class ChunkCopy final : public LaunchBody {
 public:
  ChunkCopy(void* dst, const void* src, size_t count)
      : dst_(static_cast<char*>(dst)), src_(static_cast<const char*>(src)), count_(count) {}

  void run_block() override {
    const size_t first = size_t{blockIdx.x} * kCopyChunk;
    std::memcpy(dst_ + first, src_ + first, std::min(kCopyChunk, count_ - first));
  }

 private:
  char* dst_;
  const char* src_;
  size_t count_;
};

}  // namespace

void copy_bytes(void* dst, const void* src, size_t count) {
  // Chunks copied in parallel would read bytes another chunk has already
  // overwritten, so overlapping ranges keep memmove's order.
  if (count < kParallelCopyMin || overlap(dst, src, count)) {
    std::memmove(dst, src, count);
    return;
  }
  ChunkCopy body(dst, src, count);
  const auto chunks = static_cast<unsigned>((count + kCopyChunk - 1) / kCopyChunk);
  BlockPool::instance().run(dim3(chunks), dim3(1), body);
}

}  // namespace cpu_runtime::detail
