// Large copies are spread over the worker pool: they must still give exactly
// the bytes of one memmove (odd sizes and offsets, overlapping ranges, any
// worker count) and keep their place among the other work of their stream.
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "runtime_test_support.h"

namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kBufferSize = 12 * kMiB + 512;

// A byte per position that differs from its neighbours far apart, so a chunk
// copied to or from the wrong place shows.
unsigned char pattern_byte(size_t i, unsigned seed) {
  uint32_t x = static_cast<uint32_t>(i) * 0x9E3779B1u + seed;
  x ^= x >> 16;
  return static_cast<unsigned char>(x * 0x85EBCA6Bu >> 24);
}

std::vector<unsigned> worker_counts() { return {1, 3, std::max(2u, std::thread::hardware_concurrency())}; }

// Two device blocks and two host buffers, and a host model of each that every
// copy is applied to with std::memmove.
enum Buf { D0, D1, H0, H1, kBuffers };

class LargeCopyTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    for (int b = 0; b < kBuffers; ++b) {
      if (b == D0 || b == D1) {
        ASSERT_EQ(cudaMalloc(&base_[b], kBufferSize), cudaSuccess);
      } else {
        host_[b].resize(kBufferSize);
        base_[b] = host_[b].data();
      }
      model_[b].resize(kBufferSize);
      for (size_t i = 0; i < kBufferSize; ++i) model_[b][i] = pattern_byte(i, static_cast<unsigned>(b));
      std::memcpy(base_[b], model_[b].data(), kBufferSize);
    }
    ASSERT_EQ(cudaStreamCreate(&stream_), cudaSuccess);
  }
  void TearDown() override {
    rt::set_worker_count(0);
    EXPECT_EQ(cudaStreamDestroy(stream_), cudaSuccess);
    EXPECT_EQ(cudaFree(base_[D0]), cudaSuccess);
    EXPECT_EQ(cudaFree(base_[D1]), cudaSuccess);
    RuntimeTest::TearDown();
  }

  unsigned char* at(int b, size_t offset) { return static_cast<unsigned char*>(base_[b]) + offset; }
  bool matches_model(int b) { return std::memcmp(base_[b], model_[b].data(), kBufferSize) == 0; }

  void* base_[kBuffers] = {};
  std::vector<unsigned char> host_[kBuffers];
  std::vector<unsigned char> model_[kBuffers];
  cudaStream_t stream_ = nullptr;
};

struct LargeCase {
  const char* what;
  int dst;
  size_t dst_offset;
  int src;
  size_t src_offset;
  size_t count;
  cudaMemcpyKind kind;
};

const LargeCase kLargeCases[] = {
    {"host to device, odd size and offsets", D0, 1, H0, 3, 10 * kMiB + 5, cudaMemcpyHostToDevice},
    {"device to host", H1, 0, D1, 7, 9 * kMiB + 1, cudaMemcpyDeviceToHost},
    {"device to device, whole block", D1, 0, D0, 0, kBufferSize, cudaMemcpyDeviceToDevice},
    {"host to host", H0, 255, H1, 4096, 6 * kMiB + 333, cudaMemcpyHostToHost},
    {"just below the parallel size", D0, 9, H1, 2, 4 * kMiB - 1, cudaMemcpyHostToDevice},
    {"exactly the parallel size", H0, 5, D0, 0, 4 * kMiB, cudaMemcpyDeviceToHost},
    {"overlapping, destination after the source", D0, kMiB + 3, D0, 0, 10 * kMiB, cudaMemcpyDeviceToDevice},
    {"overlapping, destination before the source", D1, 0, D1, 5, 12 * kMiB, cudaMemcpyDeviceToDevice},
    {"overlapping host ranges", H1, 2, H1, 0, 8 * kMiB, cudaMemcpyHostToHost},
    {"adjacent ranges", D0, 6 * kMiB, D0, 0, 6 * kMiB, cudaMemcpyDeviceToDevice},
};

TEST_F(LargeCopyTest, CopiesGiveTheBytesOfMemmove) {
  for (unsigned workers : worker_counts()) {
    rt::set_worker_count(workers);
    for (bool async : {false, true}) {
      for (const LargeCase& c : kLargeCases) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(async ? "cudaMemcpyAsync" : "cudaMemcpy");
        SCOPED_TRACE(workers);
        void* dst = at(c.dst, c.dst_offset);
        const void* src = at(c.src, c.src_offset);
        if (async) {
          ASSERT_EQ(cudaMemcpyAsync(dst, src, c.count, c.kind, stream_), cudaSuccess);
          ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
        } else {
          ASSERT_EQ(cudaMemcpy(dst, src, c.count, c.kind), cudaSuccess);
        }
        std::memmove(model_[c.dst].data() + c.dst_offset, model_[c.src].data() + c.src_offset, c.count);
        ASSERT_TRUE(matches_model(c.dst));
      }
    }
  }
}

// Several streams copying at once share the pool: each copy still lands whole.
TEST_F(LargeCopyTest, ConcurrentCopiesOnSeveralStreams) {
  constexpr int kStreams = 3;
  constexpr size_t kPart = kBufferSize / kStreams;
  cudaStream_t streams[kStreams] = {};
  for (cudaStream_t& s : streams) ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  for (int i = 0; i < kStreams; ++i) {
    ASSERT_EQ(cudaMemcpyAsync(at(D0, i * kPart), at(H0, i * kPart), kPart, cudaMemcpyHostToDevice, streams[i]),
              cudaSuccess);
    ASSERT_EQ(cudaMemcpyAsync(at(H1, i * kPart), at(D1, i * kPart), kPart, cudaMemcpyDeviceToHost, streams[i]),
              cudaSuccess);
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  std::memcpy(model_[D0].data(), model_[H0].data(), kStreams * kPart);
  std::memcpy(model_[H1].data(), model_[D1].data(), kStreams * kPart);
  EXPECT_TRUE(matches_model(D0));
  EXPECT_TRUE(matches_model(H1));
  for (cudaStream_t s : streams) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

void fill_kernel(unsigned char* p, size_t count, unsigned char value) { std::memset(p, value, count); }
void compare_kernel(const unsigned char* p, const unsigned char* expected, size_t count, int* equal) {
  *equal = std::memcmp(p, expected, count) == 0;
}

// gate, kernel writes the block, large copy into it, kernel checks it, kernel
// overwrites it, large copy out: each step must see the whole of the one before.
TEST_F(LargeCopyTest, LargeCopiesKeepTheirPlaceAmongKernels) {
  const size_t count = kBufferSize - 1;
  for (unsigned workers : worker_counts()) {
    SCOPED_TRACE(workers);
    rt::set_worker_count(workers);
    std::vector<unsigned char> out(kBufferSize, 0);
    static const unsigned char kFill = 'k';
    int head_kept = -1;
    int copied = -1;
    Gate gate;
    launch_1x1(wait_gate_kernel, stream_, &gate);
    rt::launch(fill_kernel, dim3(1), dim3(1), 0, stream_, at(D0, 0), kBufferSize, static_cast<unsigned char>('k'));
    ASSERT_EQ(cudaMemcpyAsync(at(D0, 1), at(H0, 0), count, cudaMemcpyHostToDevice, stream_), cudaSuccess);
    rt::launch(compare_kernel, dim3(1), dim3(1), 0, stream_, static_cast<const unsigned char*>(at(D0, 0)), &kFill,
               size_t{1}, &head_kept);
    rt::launch(compare_kernel, dim3(1), dim3(1), 0, stream_, static_cast<const unsigned char*>(at(D0, 1)),
               static_cast<const unsigned char*>(at(H0, 0)), count, &copied);
    rt::launch(fill_kernel, dim3(1), dim3(1), 0, stream_, at(D0, 0), kBufferSize, static_cast<unsigned char>('z'));
    ASSERT_EQ(cudaMemcpyAsync(out.data(), at(D0, 0), kBufferSize, cudaMemcpyDeviceToHost, stream_), cudaSuccess);
    // Everything waits behind the gate: nothing has been copied out yet.
    EXPECT_EQ(out, std::vector<unsigned char>(kBufferSize, 0));
    gate.open = true;
    ASSERT_EQ(cudaStreamSynchronize(stream_), cudaSuccess);
    EXPECT_FALSE(gate.timed_out);
    EXPECT_EQ(head_kept, 1);
    EXPECT_EQ(copied, 1);
    EXPECT_EQ(out, std::vector<unsigned char>(kBufferSize, 'z'));
  }
}

}  // namespace
