// Device allocations: what the table knows, what a bad free does, and what
// pointer queries answer.
#include <cstdint>
#include <memory>
#include <vector>

#include "runtime_test_support.h"

namespace {

using MemoryTest = RuntimeTest;

TEST_F(MemoryTest, AllocationsAreAlignedCountedAndReleased) {
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(cudaMalloc(&a, 1), cudaSuccess);
  // The null handle stands for the default stream, so no stream has to be created.
  ASSERT_EQ(cudaMallocAsync(&b, 1000, nullptr), cudaSuccess);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 256, 0u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 256, 0u);
  EXPECT_EQ(hooks::live_allocations(), 2u);
  // 1 + 1000: the table counts the bytes asked for, not a size rounded up to the alignment of 256.
  EXPECT_EQ(hooks::live_bytes(), 1001u);
  EXPECT_EQ(cudaFree(a), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(b, nullptr), cudaSuccess);
  // A queued free already counts as done.
  EXPECT_EQ(hooks::live_allocations(), 0u);
  EXPECT_EQ(hooks::live_bytes(), 0u);
}

TEST_F(MemoryTest, ZeroBytesGiveNullAndNullFreesAreNoOps) {
  // Starts as something other than null, so the check shows that the call wrote null and did not
  // just leave p alone.
  void* p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaMalloc(&p, 0), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  p = reinterpret_cast<void*>(0x1);
  EXPECT_EQ(cudaMallocAsync(&p, 0, nullptr), cudaSuccess);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(hooks::live_allocations(), 0u);
  EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
  EXPECT_EQ(cudaFreeAsync(nullptr, nullptr), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(MemoryTest, BadAllocationRequestsFailAndRecordTheirError) {
  EXPECT_EQ(cudaMalloc(nullptr, 16), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMallocAsync(nullptr, 16, nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  // Rounding SIZE_MAX up to a multiple of 256 would wrap round to 0 and could pass for a tiny
  // request. 2^60 does not wrap and is simply more than can be had.
  for (size_t size : {SIZE_MAX, SIZE_MAX / 2, size_t{1} << 60}) {
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(cudaMalloc(&p, size), cudaErrorMemoryAllocation);
    EXPECT_EQ(p, reinterpret_cast<void*>(0x1)) << "a failed allocation must leave the pointer alone";
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
  }
  EXPECT_EQ(hooks::live_allocations(), 0u);
}

// Every free that does not name the base of a live allocation fails and
// leaves the table (and the memory) as it was.
TEST_F(MemoryTest, BadFreesFailAndChangeNothing) {
  char* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 512), cudaSuccess);
  char* queued = nullptr;
  ASSERT_EQ(cudaMalloc(&queued, 64), cudaSuccess);
  char* freed = nullptr;
  ASSERT_EQ(cudaMalloc(&freed, 64), cudaSuccess);
  // No cudaMalloc follows this free, so the address cannot become the base of a new live block
  // before the loop tries it.
  ASSERT_EQ(cudaFree(freed), cudaSuccess);
  // Keeps `queued` in its stream's queue: the release waits behind the gate.
  Gate gate;
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  launch_1x1(wait_gate_kernel, stream, &gate);
  ASSERT_EQ(cudaFreeAsync(queued, stream), cudaSuccess);

  auto heap = std::make_unique<char[]>(64);
  char stack[64];
  // The first two lie within or right at the end of a live block, so finding a block near the
  // pointer is not enough: the address must be its exact base.
  const std::vector<std::pair<const char*, void*>> bad = {
      {"interior", block + 1}, {"one past the end", block + 512}, {"heap", heap.get()},
      {"stack", stack},        {"already freed", freed},          {"queued for free", queued},
  };
  for (const auto& [what, p] : bad) {
    SCOPED_TRACE(what);
    EXPECT_EQ(cudaFree(p), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Same answer on the queued path: the pointer is checked at the call, not when the stream gets
    // to it.
    EXPECT_EQ(cudaFreeAsync(p, nullptr), cudaErrorInvalidValue);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
    // Only block is left. The one in queued stopped counting when its free was queued, although
    // its release still waits behind the gate.
    EXPECT_EQ(hooks::live_allocations(), 1u);
    EXPECT_EQ(hooks::live_bytes(), 512u);
  }
  // Opened before the destroy, so the waiting kernel can finish and the release of queued behind
  // it can go ahead.
  gate.open = true;
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  // The surviving block is still usable.
  EXPECT_EQ(cudaMemset(block, 7, 512), cudaSuccess);
  EXPECT_EQ(cudaFree(block), cudaSuccess);
  EXPECT_FALSE(gate.timed_out);
}

TEST_F(MemoryTest, FreeAsyncOnAnUnknownStreamKeepsTheBlock) {
  void* p = nullptr;
  ASSERT_EQ(cudaMalloc(&p, 32), cudaSuccess);
  int not_a_stream = 0;
  // The call must fail before it takes the block out of the table. Otherwise the block would be
  // lost, with no stream to release it; the cudaFree below shows that it is still there.
  EXPECT_EQ(cudaFreeAsync(p, reinterpret_cast<cudaStream_t>(&not_a_stream)), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(hooks::live_allocations(), 1u);
  EXPECT_EQ(cudaFree(p), cudaSuccess);
}

TEST_F(MemoryTest, PointerAttributesTellDeviceFromHostMemory) {
  char* block = nullptr;
  ASSERT_EQ(cudaMalloc(&block, 100), cudaSuccess);
  // The base, an inner byte and the last byte: unlike a free, a query accepts any address within
  // the block and returns that address, not the base.
  for (char* p : {block, block + 1, block + 99}) {
    cudaPointerAttributes a{};
    ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeDevice);
    EXPECT_EQ(a.device, 0);
    EXPECT_EQ(a.devicePointer, p);
    EXPECT_EQ(a.hostPointer, nullptr);
  }
  auto heap = std::make_unique<int>(0);
  int stack = 0;
  // block + 100 is the first address past the 100 bytes asked for, and it already counts as
  // outside, whatever the alignment may leave unused behind it.
  for (const void* p : {static_cast<const void*>(block + 100), static_cast<const void*>(heap.get()),
                        static_cast<const void*>(&stack), static_cast<const void*>(nullptr)}) {
    // Filled in as if for device memory, so the checks fail if the query leaves any field
    // unwritten.
    cudaPointerAttributes a{cudaMemoryTypeDevice, 0, block, block};
    ASSERT_EQ(cudaPointerGetAttributes(&a, p), cudaSuccess);
    EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);
    EXPECT_EQ(a.device, -2);
    EXPECT_EQ(a.devicePointer, nullptr);
    EXPECT_EQ(a.hostPointer, nullptr);
  }
  ASSERT_EQ(cudaFree(block), cudaSuccess);
  // A freed block is host memory again as far as the device knows.
  cudaPointerAttributes a{};
  // The address is only looked up, not read through, so asking about a freed block is allowed.
  ASSERT_EQ(cudaPointerGetAttributes(&a, block), cudaSuccess);
  EXPECT_EQ(a.type, cudaMemoryTypeUnregistered);

  EXPECT_EQ(cudaPointerGetAttributes(nullptr, heap.get()), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

TEST_F(MemoryTest, DeviceCountIsOne) {
  int count = 0;
  EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(cudaGetDeviceCount(nullptr), cudaErrorInvalidValue);
}

// Kernels read host memory in place; a bad query fails as the real
// runtime's does, with the error left pending.
TEST_F(MemoryTest, TheDeviceReadsPageableHostMemory) {
  int value = 0;
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrPageableMemoryAccess, 0), cudaSuccess);
  EXPECT_EQ(value, 1);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  // A value that the working query above does not give; the last check uses it to show that the
  // failed queries wrote nothing.
  value = 7;
  // The count of devices is 1, so 0 is the only valid number and 1 is already out of range.
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDevAttrPageableMemoryAccess, 1), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidDevice);
  EXPECT_EQ(cudaDeviceGetAttribute(&value, cudaDeviceAttr(87), 0), cudaErrorInvalidValue);
  EXPECT_EQ(cudaDeviceGetAttribute(nullptr, cudaDevAttrPageableMemoryAccess, 0), cudaErrorInvalidValue);
  // Reading the error once is enough for both failed calls above, as they leave the same code.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(value, 7);
}

}  // namespace
