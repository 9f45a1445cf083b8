// Streams are queues served by their own workers: queuing returns at once,
// work runs in order, the default stream orders against every other stream,
// and many host threads can use streams at the same time. Small launches of
// kernels with a block body run on the calling thread when nothing is
// pending, and keep their place in that order.
#include <cstdint>
#include <cstring>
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

// out[i] = in[i] + 1, with a block body: the launches that may run inline.
void inc_copy_kernel(const uint32_t* in, uint32_t* out) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  out[i] = in[i] + 1;
}
struct IncCopyBlock {
  static void run_block(const uint32_t* in, uint32_t* out) {
    for (uint32_t t = 0; t < blockDim.x; ++t) out[blockIdx.x * blockDim.x + t] = in[blockIdx.x * blockDim.x + t] + 1;
  }
};
constexpr uint32_t kSmall = 64;  // two blocks of 32

void launch_inc_copy(const uint32_t* in, uint32_t* out, cudaStream_t stream) {
  rt::launch<IncCopyBlock>(inc_copy_kernel, dim3(kSmall / 32), dim3(32), 0, stream, in, out);
}

TEST_F(StreamTest, ASmallComputeLaunchRunsAtOnceWhenNothingIsPending) {
  std::vector<uint32_t> in(kSmall), out(kSmall, 0), expected(kSmall);
  for (uint32_t i = 0; i < kSmall; ++i) in[i] = 3 * i, expected[i] = 3 * i + 1;
  for (cudaStream_t s : {s1_, static_cast<cudaStream_t>(nullptr)}) {
    std::fill(out.begin(), out.end(), 0);
    hooks::start_trace();
    launch_inc_copy(in.data(), out.data(), s);
    EXPECT_EQ(out, expected) << "the launch had not run when the call returned";
    const std::vector<hooks::TraceEntry> trace = hooks::stop_trace();
    ASSERT_EQ(trace.size(), 1u);
    EXPECT_EQ(trace[0].op, hooks::Op::Launch);
    EXPECT_EQ(trace[0].stream, s);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  }
  // A bad geometry is still refused, and runs nothing.
  rt::launch<IncCopyBlock>(inc_copy_kernel, dim3(1), dim3(0), 0, s1_, in.data(), out.data());
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
}

// Behind pending work, on its own stream or on the one it orders after, the
// launch is queued: it reads what the async copy before it wrote.
TEST_F(StreamTest, ASmallComputeLaunchWaitsForAPendingCopy) {
  struct Case {
    const char* name;
    bool gate_on_default;  // else on the launch's own stream
    bool launch_on_default;
  };
  for (const Case& c : {Case{"gate and launch on s1", false, false}, Case{"gate on default, launch on s2", true, false},
                        Case{"gate on s1, launch on default", false, true}}) {
    SCOPED_TRACE(c.name);
    Gate gate;
    cudaStream_t launch_stream = c.launch_on_default ? nullptr : (c.gate_on_default ? s2_ : s1_);
    std::vector<uint32_t> host(kSmall), out(kSmall, 0), expected(kSmall);
    for (uint32_t i = 0; i < kSmall; ++i) host[i] = 7 * i + 2, expected[i] = 7 * i + 3;
    uint32_t* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, kSmall * sizeof(uint32_t)), cudaSuccess);
    ASSERT_EQ(cudaMemset(d, 0, kSmall * sizeof(uint32_t)), cudaSuccess);
    launch_1x1(wait_gate_kernel, c.gate_on_default ? nullptr : s1_, &gate);
    ASSERT_EQ(cudaMemcpyAsync(d, host.data(), kSmall * sizeof(uint32_t), cudaMemcpyHostToDevice,
                              c.gate_on_default ? nullptr : s1_),
              cudaSuccess);
    launch_inc_copy(d, out.data(), launch_stream);
    EXPECT_EQ(out, std::vector<uint32_t>(kSmall, 0)) << "the launch overtook pending work";
    gate.open = true;
    ASSERT_EQ(cudaStreamSynchronize(launch_stream), cudaSuccess);
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(gate.timed_out);
    ASSERT_EQ(cudaFree(d), cudaSuccess);
  }
}

// A body that claims to compute only but waits: it holds an inline run open
// on the launching thread, so the test can queue work behind it meanwhile.
std::atomic<bool> g_inline_started{false};
std::thread::id g_inline_thread;
void held_kernel(Gate*) {}
struct HeldBlock {
  static void run_block(Gate* const& gate) {
    g_inline_thread = std::this_thread::get_id();
    g_inline_started = true;
    wait_gate_kernel(gate);
  }
};

TEST_F(StreamTest, WorkQueuedWhileALaunchRunsInlineWaitsForIt) {
  g_inline_started = false;
  std::thread::id launcher_id;
  std::thread launcher([&] {
    launcher_id = std::this_thread::get_id();
    rt::launch<HeldBlock>(held_kernel, dim3(1), dim3(32), 0, s1_, &gate_);
  });
  while (!g_inline_started) std::this_thread::yield();
  record(&log_, 1, s1_);      // same stream: after the inline launch
  record(&log_, 2, nullptr);  // default stream: after every stream
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(log_.size(), 0) << "work ran while the inline launch before it was still running";
  gate_.open = true;
  launcher.join();
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(g_inline_thread, launcher_id) << "the launch did not run on the launching thread";
  EXPECT_EQ(logged(), (std::vector<int>{1, 2}));
}

}  // namespace
