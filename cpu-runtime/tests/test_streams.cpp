// Streams are queues served by their own workers: queuing returns at once,
// work runs in order, the default stream orders against every other stream,
// and many host threads can use streams at the same time.
#include <cstdint>
#include <thread>
#include <vector>

#include "runtime_test_support.h"

namespace {

class StreamTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(cudaStreamCreate(&s1_), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s2_), cudaSuccess);
  }
  void TearDown() override {
    gate_.open = true;
    EXPECT_EQ(cudaStreamDestroy(s1_), cudaSuccess);
    EXPECT_EQ(cudaStreamDestroy(s2_), cudaSuccess);
    EXPECT_FALSE(gate_.timed_out) << "a gate kernel waited in vain: the host was blocked or work was reordered";
    RuntimeTest::TearDown();
  }
  std::vector<int> logged() const { return std::vector<int>(log_.ids, log_.ids + log_.size()); }

  cudaStream_t s1_ = nullptr;
  cudaStream_t s2_ = nullptr;
  Gate gate_;
  Log log_;
};

void add_one_kernel(uint32_t* data) { data[blockIdx.x * blockDim.x + threadIdx.x] += 1; }

// The gate kernel waits for a flag the host sets only after the later calls
// returned: had any of them waited for the work, the gate would time out.
TEST_F(StreamTest, QueuedWorkRunsLaterAndInOrder) {
  std::vector<uint32_t> host(64, 5);
  std::vector<uint32_t> back(64, 0);
  uint32_t* d = nullptr;
  ASSERT_EQ(cudaMallocAsync(&d, 64 * sizeof(uint32_t), s1_), cudaSuccess);
  launch_1x1(wait_gate_kernel, s1_, &gate_);
  ASSERT_EQ(cudaMemcpyAsync(d, host.data(), 64 * sizeof(uint32_t), cudaMemcpyHostToDevice, s1_), cudaSuccess);
  for (int i = 0; i < 20; ++i) {
    record(&log_, i, s1_);
    rt::launch(add_one_kernel, dim3(2), dim3(32), 0, s1_, d);
  }
  ASSERT_EQ(cudaMemcpyAsync(back.data(), d, 64 * sizeof(uint32_t), cudaMemcpyDeviceToHost, s1_), cudaSuccess);
  ASSERT_EQ(cudaFreeAsync(d, s1_), cudaSuccess);
  EXPECT_EQ(log_.size(), 0);
  EXPECT_EQ(back, std::vector<uint32_t>(64, 0));
  gate_.open = true;
  ASSERT_EQ(cudaStreamSynchronize(s1_), cudaSuccess);
  std::vector<int> expected(20);
  for (int i = 0; i < 20; ++i) expected[i] = i;
  EXPECT_EQ(logged(), expected);
  EXPECT_EQ(back, std::vector<uint32_t>(64, 25));
}

TEST_F(StreamTest, DefaultStreamWorkWaitsForEveryStream) {
  launch_1x1(wait_gate_kernel, s1_, &gate_);
  record(&log_, 1, s1_);
  record(&log_, 2, nullptr);
  record(&log_, 3, s2_);
  gate_.open = true;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(logged(), (std::vector<int>{1, 2, 3}));
}

TEST_F(StreamTest, OtherStreamsWaitForEarlierDefaultStreamWork) {
  launch_1x1(wait_gate_kernel, nullptr, &gate_);
  record(&log_, 1, nullptr);
  record(&log_, 2, s2_);
  gate_.open = true;
  ASSERT_EQ(cudaStreamSynchronize(s2_), cudaSuccess);
  EXPECT_EQ(logged(), (std::vector<int>{1, 2}));
}

// s1 can only finish if s2 runs meanwhile: the streams are not serialised.
TEST_F(StreamTest, StreamsRunConcurrently) {
  launch_1x1(wait_gate_kernel, s1_, &gate_);
  record(&log_, 1, s1_);
  launch_1x1(open_gate_kernel, s2_, &gate_);
  ASSERT_EQ(cudaStreamSynchronize(s1_), cudaSuccess);
  EXPECT_EQ(logged(), std::vector<int>{1});
}

// Waiting on the default stream or the device covers work on every stream;
// another host thread opens the gate while this one waits.
TEST_F(StreamTest, DefaultStreamAndDeviceSynchronizeWaitForAllStreams) {
  for (bool device : {false, true}) {
    SCOPED_TRACE(device ? "cudaDeviceSynchronize" : "cudaStreamSynchronize(0)");
    Gate gate;
    Log log;
    launch_1x1(wait_gate_kernel, s1_, &gate);
    record(&log, 1, s1_);
    std::thread opener([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      gate.open = true;
    });
    ASSERT_EQ(device ? cudaDeviceSynchronize() : cudaStreamSynchronize(nullptr), cudaSuccess);
    EXPECT_EQ(log.size(), 1);
    opener.join();
    EXPECT_FALSE(gate.timed_out);
  }
}

TEST_F(StreamTest, DestroyReturnsAtOnceAndLetsQueuedWorkFinish) {
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  launch_1x1(wait_gate_kernel, s, &gate_);
  record(&log_, 7, s);
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  gate_.open = true;
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(logged(), std::vector<int>{7});

  // The handle is dead now; every use of it fails and queues nothing.
  void* p = nullptr;
  char host[8] = {};
  EXPECT_EQ(cudaStreamDestroy(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamSynchronize(s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMallocAsync(&p, 8, s), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaMemcpyAsync(host, host + 4, 4, cudaMemcpyHostToHost, s), cudaErrorInvalidResourceHandle);
  record(&log_, 8, s);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(logged(), std::vector<int>{7});
  EXPECT_EQ(hooks::live_allocations(), 0u);
}

TEST_F(StreamTest, BadHandlesAreRejected) {
  int not_a_stream = 0;
  EXPECT_EQ(cudaStreamDestroy(reinterpret_cast<cudaStream_t>(&not_a_stream)), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamDestroy(nullptr), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(cudaStreamCreate(nullptr), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
}

// Each host thread runs its own pipeline on its own stream while others use
// the default stream; every result must come back intact.
TEST_F(StreamTest, ManyHostThreadsAtOnce) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  constexpr uint32_t kCount = 256;
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        cudaStream_t s = nullptr;
        const bool own_stream = (t + round) % 3 != 0;
        if (own_stream && cudaStreamCreate(&s) != cudaSuccess) ++failures[t];
        std::vector<uint32_t> in(kCount), out(kCount, 0);
        for (uint32_t i = 0; i < kCount; ++i) in[i] = static_cast<uint32_t>(t * 100000 + round * 1000) + i;
        uint32_t* d = nullptr;
        bool ok = cudaMallocAsync(&d, kCount * sizeof(uint32_t), s) == cudaSuccess &&
                  cudaMemcpyAsync(d, in.data(), kCount * sizeof(uint32_t), cudaMemcpyHostToDevice, s) == cudaSuccess;
        rt::launch(add_one_kernel, dim3(kCount / 32), dim3(32), 0, s, d);
        ok = ok &&
             cudaMemcpyAsync(out.data(), d, kCount * sizeof(uint32_t), cudaMemcpyDeviceToHost, s) == cudaSuccess &&
             cudaFreeAsync(d, s) == cudaSuccess && cudaStreamSynchronize(s) == cudaSuccess &&
             cudaGetLastError() == cudaSuccess;
        for (uint32_t i = 0; i < kCount; ++i) ok = ok && out[i] == in[i] + 1;
        if (own_stream && cudaStreamDestroy(s) != cudaSuccess) ok = false;
        if (!ok) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads, 0));
}

}  // namespace
