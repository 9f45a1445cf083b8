// Copies and fills: each side of a copy must be what its kind says, and a
// copy that is not fails with cudaErrorInvalidValue and touches nothing.
#include <cstring>
#include <vector>

#include "runtime_test_support.h"

namespace {

// The two device blocks and the two host buffers all have this length, so the table's offsets and
// counts are tuned to it: offset plus count may reach 256 but not 257.
constexpr size_t kSize = 256;

// One side of a copy: a buffer of the fixture and an offset into it.
enum class Buf { A, B, Heap, Stack, Null };
struct Side {
  // Indexes the base array in at(), so the enumerators of Buf and that array must stay in the same
  // order.
  Buf buf;
  size_t offset = 0;
};

// Two device blocks and two host buffers, each filled with its own byte.
class CopyTest : public RuntimeTest {
 protected:
  void SetUp() override {
    // The base class records the live allocation count first, so the two blocks below count as
    // made by the test and must be freed before its TearDown compares again.
    RuntimeTest::SetUp();
    ASSERT_EQ(cudaMalloc(&a_, kSize), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&b_, kSize), cudaSuccess);
    heap_.resize(kSize);
    fill();
  }
  void TearDown() override {
    EXPECT_EQ(cudaFree(a_), cudaSuccess);
    EXPECT_EQ(cudaFree(b_), cudaSuccess);
    RuntimeTest::TearDown();
  }

  // Writes the device blocks directly from the host, which works because device memory here is
  // host memory. No copy may still be queued when this runs, or the patterns would race with it.
  void fill() {
    std::memset(a_, 'a', kSize);
    std::memset(b_, 'b', kSize);
    std::memset(heap_.data(), 'h', kSize);
    std::memset(stack_, 's', kSize);
  }
  // Holds only if all four buffers still carry the bytes of the last fill(), so a stray write to
  // either side, or to a buffer the copy never named, is noticed.
  bool untouched() const {
    auto all = [](const char* p, char c) {
      for (size_t i = 0; i < kSize; ++i)
        if (p[i] != c) return false;
      return true;
    };
    return all(a_, 'a') && all(b_, 'b') && all(heap_.data(), 'h') && all(stack_, 's');
  }

  char* at(Side side) {
    char* base[] = {a_, b_, heap_.data(), stack_, nullptr};
    // Null is used with offset 0 only, so its sum stays a null pointer.
    return base[static_cast<int>(side.buf)] + side.offset;
  }

  char* a_ = nullptr;
  char* b_ = nullptr;
  std::vector<char> heap_;
  char stack_[kSize];
};

struct CopyCase {
  const char* what;
  Side dst;
  Side src;
  size_t count;
  // A plain int, so that the table can also hold 5 and 7, which name no copy kind.
  int kind;
  bool valid;
};

// The range cases sit right at the edge: 56 + 200 and 1 + 255 end exactly at 256 and pass, while 8
// + 249 ends at 257 and fails. With zero bytes neither the side nor the range matters, but an
// invalid kind is still refused.
const CopyCase kCases[] = {
    {"host to device", {Buf::A, 8}, {Buf::Heap}, 200, cudaMemcpyHostToDevice, true},
    {"device to host", {Buf::Stack}, {Buf::A, 56}, 200, cudaMemcpyDeviceToHost, true},
    {"device to device", {Buf::A}, {Buf::B}, kSize, cudaMemcpyDeviceToDevice, true},
    {"host to host", {Buf::Heap}, {Buf::Stack}, kSize, cudaMemcpyHostToHost, true},
    {"default, host to device", {Buf::B}, {Buf::Stack}, kSize, cudaMemcpyDefault, true},
    {"default, device to host", {Buf::Heap}, {Buf::B, 1}, kSize - 1, cudaMemcpyDefault, true},
    {"default, device to device", {Buf::B}, {Buf::A}, 1, cudaMemcpyDefault, true},
    {"default, host to host", {Buf::Stack}, {Buf::Heap}, 10, cudaMemcpyDefault, true},

    {"device range runs past its block", {Buf::A, 8}, {Buf::Heap}, kSize - 7, cudaMemcpyHostToDevice, false},
    {"device source runs past its block", {Buf::Heap}, {Buf::B, 1}, kSize, cudaMemcpyDeviceToHost, false},
    {"host destination said to be device", {Buf::Heap}, {Buf::Stack}, 8, cudaMemcpyHostToDevice, false},
    {"device source said to be host", {Buf::A}, {Buf::B}, 8, cudaMemcpyHostToDevice, false},
    {"device destination said to be host", {Buf::A}, {Buf::B}, 8, cudaMemcpyDeviceToHost, false},
    {"host source said to be device", {Buf::A}, {Buf::Heap}, 8, cudaMemcpyDeviceToDevice, false},
    {"host to host with a device side", {Buf::Heap}, {Buf::A}, 8, cudaMemcpyHostToHost, false},
    {"null host source", {Buf::A}, {Buf::Null}, 8, cudaMemcpyHostToDevice, false},
    {"null host destination", {Buf::Null}, {Buf::A}, 8, cudaMemcpyDeviceToHost, false},
    {"default, device range runs past its block", {Buf::A, 200}, {Buf::Heap}, 100, cudaMemcpyDefault, false},
    {"invalid kind 5", {Buf::A}, {Buf::B}, 8, 5, false},
    {"invalid kind 7", {Buf::A}, {Buf::B}, 8, 7, false},
    {"invalid kind with zero bytes", {Buf::A}, {Buf::B}, 0, 7, false},
    {"zero bytes are not checked", {Buf::Heap}, {Buf::A, kSize}, 0, cudaMemcpyHostToDevice, true},
};

// Synchronous, asynchronous on the default stream and on a created stream.
enum class Via { Memcpy, AsyncDefault, AsyncStream };

TEST_F(CopyTest, EachKindChecksBothSides) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  for (Via via : {Via::Memcpy, Via::AsyncDefault, Via::AsyncStream}) {
    for (const CopyCase& c : kCases) {
      SCOPED_TRACE(c.what);
      SCOPED_TRACE(static_cast<int>(via));
      // An earlier valid case has changed some buffers, so each case starts from fresh patterns.
      fill();
      char* dst = at(c.dst);
      char* src = at(c.src);
      const auto kind = static_cast<cudaMemcpyKind>(c.kind);
      cudaError_t result;
      if (via == Via::Memcpy)
        result = cudaMemcpy(dst, src, c.count, kind);
      else
        result = cudaMemcpyAsync(dst, src, c.count, kind, via == Via::AsyncStream ? stream : nullptr);
      // An asynchronous copy may still be queued, so the buffers are read, and refilled for the
      // next case, only after this. It must leave the pending error alone, which is read below.
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      if (c.valid) {
        EXPECT_EQ(result, cudaSuccess);
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
        if (c.count > 0) {
          // Source and destination are different buffers in every valid case and each holds one
          // repeated byte, so src[0] repeated count times is the expected result. The zero-byte
          // case is left out because its source points one past the block.
          EXPECT_EQ(std::memcmp(dst, std::vector<char>(c.count, src[0]).data(), c.count), 0);
        }
      } else {
        EXPECT_EQ(result, cudaErrorInvalidValue);
        // Reading the error also clears it; otherwise the next valid case would find this failure
        // instead of cudaSuccess.
        EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
        EXPECT_TRUE(untouched());
      }
    }
  }
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(CopyTest, AsyncCopyOnAnUnknownStreamFails) {
  int not_a_stream = 0;
  // The address of a local variable serves as a handle that no cudaStreamCreate returned.
  const auto bogus = reinterpret_cast<cudaStream_t>(&not_a_stream);
  EXPECT_EQ(cudaMemcpyAsync(a_, heap_.data(), 8, cudaMemcpyHostToDevice, bogus), cudaErrorInvalidResourceHandle);
  // Zero bytes skip the range checks but not the check of the stream.
  EXPECT_EQ(cudaMemcpyAsync(a_, heap_.data(), 0, cudaMemcpyHostToDevice, bogus), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  EXPECT_TRUE(untouched());
}

TEST_F(CopyTest, MemsetFillsDeviceRangesOnly) {
  ASSERT_EQ(cudaMemset(a_ + 16, 0x5a, 32), cudaSuccess);
  // Bytes 16 to 47 change and both neighbours keep their 'a'. No synchronisation comes first, so
  // the fill must be complete when cudaMemset returns.
  for (size_t i = 0; i < kSize; ++i) ASSERT_EQ(a_[i], i >= 16 && i < 48 ? 0x5a : 'a') << i;
  fill();
  // Starts one byte in with the full length, so it would end at 257.
  EXPECT_EQ(cudaMemset(a_ + 1, 0, kSize), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(heap_.data(), 0, 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaMemset(nullptr, 0, 8), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_TRUE(untouched());
  // A host pointer is accepted when there is nothing to fill, as with zero-byte copies.
  EXPECT_EQ(cudaMemset(heap_.data(), 0, 0), cudaSuccess);
}

}  // namespace
