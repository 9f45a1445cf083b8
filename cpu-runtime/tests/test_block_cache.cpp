// The cache of released blocks: a block freed with cudaFreeAsync comes back
// to a later allocation of exactly its size, but only once its release ran,
// and as a live block again. Sanitizer builds keep nothing, so a use after
// free stays visible there.
#include <cstring>
#include <vector>

#include "runtime_test_support.h"

namespace {

constexpr size_t kSize = 64 << 10;

class BlockCacheTest : public RuntimeTest {
 protected:
  // Frees `p` on the default stream and waits until the release has run.
  static void release(void* p) {
    ASSERT_EQ(cudaFreeAsync(p, nullptr), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  }
  static bool caching() { return hooks::cache_limit() > 0; }
};

TEST_F(BlockCacheTest, ABlockIsReusedOnlyOnceItsReleaseRan) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  Gate gate;
  launch_1x1(wait_gate_kernel, stream, &gate);
  void* first = nullptr;
  ASSERT_EQ(cudaMallocAsync(&first, kSize, stream), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(first, stream), cudaSuccess);
  // The release waits behind the gate, so the block is neither cached nor free.
  EXPECT_EQ(hooks::cached_blocks(), 0u);
  void* second = nullptr;
  ASSERT_EQ(cudaMallocAsync(&second, kSize, stream), cudaSuccess);
  EXPECT_NE(second, first);

  gate.open = true;
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_FALSE(gate.timed_out);
  if (!caching()) {
    EXPECT_EQ(hooks::cached_blocks(), 0u);
  } else {
    EXPECT_EQ(hooks::cached_blocks(), 1u);
    EXPECT_EQ(hooks::cached_bytes(), kSize);
    void* third = nullptr;
    ASSERT_EQ(cudaMallocAsync(&third, kSize, stream), cudaSuccess);
    EXPECT_EQ(third, first);
    EXPECT_EQ(hooks::cached_blocks(), 0u);
    ASSERT_EQ(cudaFreeAsync(third, stream), cudaSuccess);
  }
  EXPECT_EQ(cudaFreeAsync(second, stream), cudaSuccess);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);

  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  const size_t cached = hooks::cached_blocks();
  EXPECT_EQ(cached, caching() ? 2u : 0u);

  // cudaFree hands the memory back to the host.
  void* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 3 * kSize), cudaSuccess);
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  EXPECT_EQ(hooks::cached_blocks(), cached);
}

TEST_F(BlockCacheTest, OnlyTheExactSizeIsReused) {
  if (!caching()) GTEST_SKIP() << "sanitizer build: released blocks go back to the host";
  void* cached = nullptr;
  ASSERT_EQ(cudaMallocAsync(&cached, kSize, nullptr), cudaSuccess);
  release(cached);
  for (size_t size : {kSize - 1, kSize + 1, kSize + 256, kSize / 2, kSize * 2}) {
    SCOPED_TRACE(size);
    void* p = nullptr;
    ASSERT_EQ(cudaMallocAsync(&p, size, nullptr), cudaSuccess);
    EXPECT_NE(p, cached);
    EXPECT_EQ(hooks::cached_blocks(), 1u);
    EXPECT_EQ(cudaFree(p), cudaSuccess);
  }
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, kSize), cudaSuccess);
  EXPECT_EQ(p, cached);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

// While cached, a block is free memory to every call; once handed out again
// it is an ordinary live block, freed once.
TEST_F(BlockCacheTest, ACachedBlockIsNotLiveAndAReusedOneIs) {
  if (!caching()) GTEST_SKIP() << "sanitizer build: released blocks go back to the host";
  char* block = nullptr;
  ASSERT_EQ(cudaMallocAsync(&block, kSize, nullptr), cudaSuccess);
  release(block);
  std::vector<char> host(kSize, 'h');
  cudaPointerAttributes attributes{};
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, block + 1), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeUnregistered);
  EXPECT_EQ(cudaMemcpy(block, host.data(), kSize, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(block), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeAsync(block, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(hooks::live_allocations(), 0u);
  EXPECT_EQ(hooks::live_bytes(), 0u);

  char* again = nullptr;
  ASSERT_EQ(cudaMallocAsync(&again, kSize, nullptr), cudaSuccess);
  ASSERT_EQ(again, block);
  EXPECT_EQ(hooks::live_allocations(), 1u);
  EXPECT_EQ(hooks::live_bytes(), kSize);
  ASSERT_EQ(cudaPointerGetAttributes(&attributes, again + 1), cudaSuccess);
  EXPECT_EQ(attributes.type, cudaMemoryTypeDevice);
  EXPECT_EQ(cudaMemcpy(again, host.data(), kSize, cudaMemcpyHostToDevice), cudaSuccess);
  std::vector<char> back(kSize);
  EXPECT_EQ(cudaMemcpy(back.data(), again, kSize, cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(back, host);
  // The block is exactly its size: one byte more is out of range.
  EXPECT_EQ(cudaMemcpy(again + 1, host.data(), kSize, cudaMemcpyHostToDevice), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFreeAsync(again, nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(again, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaFree(again), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// The blocks stay untouched (nothing is mapped in), so the limit can be
// tested at its real size.
TEST_F(BlockCacheTest, TheCacheKeepsAtMostItsLimitAndDropsTheOldestFirst) {
  if (!caching()) GTEST_SKIP() << "sanitizer build: released blocks go back to the host";
  const size_t limit = hooks::cache_limit();
  const size_t half = limit / 2;
  const size_t quarter = limit / 4;
  void* oldest = nullptr;
  void* middle = nullptr;
  void* newest = nullptr;
  ASSERT_EQ(cudaMallocAsync(&oldest, half, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&middle, quarter, nullptr), cudaSuccess);
  ASSERT_EQ(cudaMallocAsync(&newest, half, nullptr), cudaSuccess);
  release(oldest);
  release(middle);
  EXPECT_EQ(hooks::cached_bytes(), half + quarter);
  release(newest);
  EXPECT_EQ(hooks::cached_blocks(), 2u);
  EXPECT_EQ(hooks::cached_bytes(), quarter + half);
  EXPECT_LE(hooks::cached_bytes(), limit);

  void* p = nullptr;
  ASSERT_EQ(cudaMallocAsync(&p, half, nullptr), cudaSuccess);
  EXPECT_EQ(p, newest);
  void* q = nullptr;
  ASSERT_EQ(cudaMallocAsync(&q, quarter, nullptr), cudaSuccess);
  EXPECT_EQ(q, middle);
  EXPECT_EQ(hooks::cached_blocks(), 0u);
  release(p);
  release(q);

  // A block larger than the whole cache is not kept, and evicts nothing.
  void* huge = nullptr;
  ASSERT_EQ(cudaMallocAsync(&huge, limit + 1, nullptr), cudaSuccess);
  release(huge);
  EXPECT_EQ(hooks::cached_blocks(), 2u);
  EXPECT_EQ(hooks::cached_bytes(), quarter + half);
}

TEST_F(BlockCacheTest, ResetEmptiesTheCache) {
  void* p = nullptr;
  ASSERT_EQ(cudaMallocAsync(&p, kSize, nullptr), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(p, nullptr), cudaSuccess);
  // reset() waits for the queued release before it empties the cache.
  hooks::reset();
  EXPECT_EQ(hooks::cached_blocks(), 0u);
  EXPECT_EQ(hooks::cached_bytes(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
#define ADDRESS_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ADDRESS_SANITIZED 1
#endif
#endif

#ifdef ADDRESS_SANITIZED
// What the sanitizer builds keep no block for: a write after the release ran
// must hit freed memory, not a block kept for reuse.
TEST_F(BlockCacheTest, AWriteAfterAnAsyncFreeIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        char* p = nullptr;
        (void)cudaMallocAsync(&p, kSize, nullptr);
        (void)cudaFreeAsync(p, nullptr);
        (void)cudaDeviceSynchronize();
        static_cast<volatile char*>(p)[kSize / 2] = 1;
      },
      "heap-use-after-free");
}
#endif

}  // namespace
