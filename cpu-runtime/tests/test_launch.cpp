// Kernel launches: the geometry check, the coordinates every GPU thread sees,
// the spread over the worker pool and the block-level body.
#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "runtime_test_support.h"

namespace {

class LaunchTest : public RuntimeTest {
 protected:
  void TearDown() override {
    // The worker count outlives the launch that it was set for, so the default (0) is put back
    // before the next test.
    rt::set_worker_count(0);
    RuntimeTest::TearDown();
  }
};

// The total after a launch is the number of blocks times the threads per block, which the geometry
// test compares with its own product.
void count_kernel(std::atomic<int>* runs) { runs->fetch_add(1); }

struct Geometry {
  dim3 grid;
  dim3 block;
};

TEST_F(LaunchTest, BadGeometryIsAPendingConfigurationErrorAndRunsNothing) {
  // Each entry breaks a limit: a zero in any dimension, more than 1024 threads along x or y, more
  // than 64 along z, or a grid over 65535 along y or z. The block of 32 x 32 x 2 has sides that
  // are fine, but 2048 threads in all. The last grid is 2^31 blocks wide, one more than a signed
  // 32-bit int can hold.
  const Geometry bad[] = {
      {dim3(0), dim3(1)},           {dim3(1, 0), dim3(1)},    {dim3(1, 1, 0), dim3(1)},  {dim3(1), dim3(0)},
      {dim3(1), dim3(1, 0)},        {dim3(1), dim3(1, 1, 0)}, {dim3(1), dim3(1025)},     {dim3(1), dim3(32, 32, 2)},
      {dim3(1), dim3(1, 1, 65)},    {dim3(1), dim3(1, 1025)}, {dim3(1, 65536), dim3(1)}, {dim3(1, 1, 65536), dim3(1)},
      {dim3(0x80000000u), dim3(1)},
  };
  std::atomic<int> runs{0};
  for (const Geometry& g : bad) {
    SCOPED_TRACE(testing::Message() << g.grid.x << "x" << g.grid.y << "x" << g.grid.z << " blocks of " << g.block.x
                                    << "x" << g.block.y << "x" << g.block.z);
    rt::launch(count_kernel, g.grid, g.block, 0, nullptr, &runs);
    // Peeking leaves the error pending and the read below clears it, so each geometry starts
    // without an error from the one before.
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorInvalidConfiguration);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidConfiguration);
  }
  // A launch may only have been queued when it returns, so the count means something only after
  // this wait.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(runs.load(), 0);

  // The limits themselves are fine.
  const Geometry good[] = {{dim3(1), dim3(1024)},
                           {dim3(1), dim3(1, 1024)},
                           {dim3(1), dim3(2, 8, 64)},
                           {dim3(1, 65535), dim3(1)},
                           {dim3(2, 3, 65535), dim3(1)}};
  int expected = 0;
  for (const Geometry& g : good) {
    rt::launch(count_kernel, g.grid, g.block, 0, nullptr, &runs);
    // The good launches come to 1024 + 1024 + 1024 + 65535 + 393210 = 461817 threads, well within
    // an int. As runs was still 0 after the bad ones, the totals can be compared directly.
    expected += static_cast<int>(g.grid.x * g.grid.y * g.grid.z * g.block.x * g.block.y * g.block.z);
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
  EXPECT_EQ(runs.load(), expected);
}

TEST_F(LaunchTest, UnknownStreamIsAPendingHandleError) {
  std::atomic<int> runs{0};
  // Its address is a valid pointer that cudaStreamCreate did not hand out, so the runtime has to
  // look the handle up to refuse it.
  int not_a_stream = 0;
  rt::launch(count_kernel, dim3(1), dim3(1), 0, reinterpret_cast<cudaStream_t>(&not_a_stream), &runs);
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidResourceHandle);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(runs.load(), 0);
}

// What one GPU thread saw.
struct Seen {
  uint3 block_idx;
  uint3 thread_idx;
  dim3 block_dim;
  dim3 grid_dim;
  // Atomic, so that two host threads running the same GPU thread by mistake would be counted as 2
  // and not lose an update.
  std::atomic<int> visits;
};

// Gives every GPU thread a slot of its own, with x running fastest, so the plain fields need no
// lock. In the grid of 5 x 3 x 2 with blocks of 4 x 2 x 3, block (1, 2, 1) is number (1 * 3 + 2) *
// 5 + 1 = 26 and thread (3, 1, 2) is number (2 * 2 + 1) * 4 + 3 = 23, so the slot is 26 * 24 + 23
// = 647.
void coordinates_kernel(Seen* seen) {
  const unsigned block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  const unsigned thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  Seen& s = seen[block * blockDim.x * blockDim.y * blockDim.z + thread];
  s.block_idx = blockIdx;
  s.thread_idx = threadIdx;
  s.block_dim = blockDim;
  s.grid_dim = gridDim;
  s.visits.fetch_add(1);
}

TEST_F(LaunchTest, EveryGpuThreadRunsOnceWithItsCoordinates) {
  const dim3 grid(5, 3, 2);
  const dim3 block(4, 2, 3);
  const unsigned per_block = block.x * block.y * block.z;
  // One worker, a few, and the default count, which 0 selects.
  for (unsigned workers : {1u, 3u, 0u}) {
    SCOPED_TRACE(workers);
    rt::set_worker_count(workers);
    std::vector<Seen> seen(grid.x * grid.y * grid.z * per_block);
    rt::launch(coordinates_kernel, grid, block, 0, nullptr, seen.data());
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    // The loops nest in the order of the kernel's slot formula, so i, raised with tx, is the slot
    // of the thread being checked.
    size_t i = 0;
    for (unsigned bz = 0; bz < grid.z; ++bz)
      for (unsigned by = 0; by < grid.y; ++by)
        for (unsigned bx = 0; bx < grid.x; ++bx)
          for (unsigned tz = 0; tz < block.z; ++tz)
            for (unsigned ty = 0; ty < block.y; ++ty)
              for (unsigned tx = 0; tx < block.x; ++tx, ++i) {
                const Seen& s = seen[i];
                ASSERT_EQ(s.visits.load(), 1) << i;
                EXPECT_EQ(s.block_idx.x, bx);
                EXPECT_EQ(s.block_idx.y, by);
                EXPECT_EQ(s.block_idx.z, bz);
                EXPECT_EQ(s.thread_idx.x, tx);
                EXPECT_EQ(s.thread_idx.y, ty);
                EXPECT_EQ(s.thread_idx.z, tz);
                // Packs the three sizes as decimal digits, 4, 2 and 3, so swapped dimensions show
                // as well as wrong ones.
                EXPECT_EQ(s.block_dim.x * 100 + s.block_dim.y * 10 + s.block_dim.z, 423u);
                EXPECT_EQ(s.grid_dim.x * 100 + s.grid_dim.y * 10 + s.grid_dim.z, 532u);
              }
  }
}

// Each worker starts on a range of its own and then steals from the others.
// The first blocks are slow, so their range is still full when the rest are
// done: whatever the worker count and grid, every block runs exactly once.
void visit_kernel(std::atomic<int>* visits, uint32_t slow) {
  const uint32_t block = (blockIdx.z * gridDim.y + blockIdx.y) * gridDim.x + blockIdx.x;
  // Only the first thread of a block goes on, so visits counts blocks although each block has two
  // threads.
  if (threadIdx.x != 0) return;
  if (block < slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
  visits[block].fetch_add(1, std::memory_order_relaxed);
}

TEST_F(LaunchTest, EveryBlockRunsExactlyOnceWhileWorkersSteal) {
  // The sizes include grids smaller than the worker count, such as 2 blocks for 16 workers, and
  // sizes that do not divide evenly among the workers.
  const dim3 grids[] = {dim3(2), dim3(3), dim3(17), dim3(1000), dim3(4099), dim3(7, 5, 3), dim3(31, 1, 9)};
  for (unsigned workers : {2u, 3u, 5u, 16u}) {
    rt::set_worker_count(workers);
    for (const dim3& grid : grids) {
      const uint32_t total = grid.x * grid.y * grid.z;
      SCOPED_TRACE(testing::Message() << workers << " workers, " << total << " blocks");
      std::vector<std::atomic<int>> visits(total);
      // A quarter of the blocks are slow, but at most 64, to keep the test short: 4 of 17, 64 of
      // 1000, and none of 2 or 3.
      rt::launch(visit_kernel, grid, dim3(2), 0, nullptr, visits.data(), std::min<uint32_t>(total / 4, 64));
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      for (uint32_t b = 0; b < total; ++b) ASSERT_EQ(visits[b].load(), 1) << "block " << b;
    }
  }
}

TEST_F(LaunchTest, ZeroRestoresTheDefaultWorkerCount) {
  // This is the default only because tests that change the count set it back in their TearDown.
  const unsigned initial = rt::worker_count();
  rt::set_worker_count(3);
  EXPECT_EQ(rt::worker_count(), 3u);
  rt::set_worker_count(0);
  EXPECT_EQ(rt::worker_count(), initial);
}

// Every block waits until `parties` blocks have started: only that many host
// threads running blocks at once can finish this launch.
void rendezvous_kernel(std::atomic<int>* arrived, int parties, std::atomic<bool>* timed_out) {
  // arrived must count blocks: if every thread added 1, a single block could reach the number of
  // parties by itself.
  if (threadIdx.x != 0) return;
  arrived->fetch_add(1);
  const auto deadline = std::chrono::steady_clock::now() + kGateTimeout;
  while (arrived->load() < parties) {
    // With too few host threads the wait would not end and the synchronize after the launch would
    // hang, so the kernel gives up and reports it through timed_out.
    if (std::chrono::steady_clock::now() > deadline) {
      timed_out->store(true);
      return;
    }
    std::this_thread::yield();
  }
}

TEST_F(LaunchTest, BlocksOfOneLaunchRunInParallel) {
  // hardware_concurrency may also return 0 when the number is unknown, and the test is skipped
  // then too.
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one hardware thread: nothing to run in parallel";
  std::atomic<int> arrived{0};
  std::atomic<bool> timed_out{false};
  rt::launch(rendezvous_kernel, dim3(2), dim3(32), 0, nullptr, &arrived, 2, &timed_out);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_FALSE(timed_out.load());
}

// Idle helpers sleep once they have polled a while; the next launch must wake
// every one it needs, whether it runs on the caller (a small launch on an
// idle stream) or is queued to the stream's worker (woken as it is queued).
TEST_F(LaunchTest, SleepingHelpersAllWakeForTheNextLaunch) {
  const unsigned workers = std::min(4u, std::thread::hardware_concurrency());
  if (workers < 2) GTEST_SKIP() << "one hardware thread: no helpers";
  rt::set_worker_count(workers);
  // With 4 workers these are launches of 128 and 1024 GPU threads, a small and a large one, meant
  // to take the two paths described above.
  for (unsigned block_threads : {32u, 256u}) {
    SCOPED_TRACE(block_threads);
    for (int round = 0; round < 3; ++round) {
      // Far past the helpers' polling: they are asleep when the launch comes.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      std::atomic<int> arrived{0};
      std::atomic<bool> timed_out{false};
      // There are as many blocks as workers, and each block holds its host thread until all have
      // arrived. One helper that stays asleep is therefore enough to make the launch time out.
      rt::launch(rendezvous_kernel, dim3(workers), dim3(block_threads), 0, nullptr, &arrived, int(workers),
                 &timed_out);
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      ASSERT_FALSE(timed_out.load()) << "round " << round;
    }
  }
}

// Guards g_ids while kernels insert into it. The test reads the set without the lock, which is
// fine after the synchronize, when no kernel is running.
std::mutex g_ids_mutex;
std::set<std::thread::id> g_ids;
void thread_id_kernel() {
  std::lock_guard<std::mutex> lock(g_ids_mutex);
  g_ids.insert(std::this_thread::get_id());
}

TEST_F(LaunchTest, OneWorkerRunsEveryBlockOnTheStreamsThread) {
  rt::set_worker_count(1);
  // The set is global and would keep ids from an earlier run of the test in the same process.
  g_ids.clear();
  // At 2048 GPU threads this is not one of the small launches that may run on the caller, so the
  // one id must belong to another thread.
  rt::launch(thread_id_kernel, dim3(256), dim3(8), 0, nullptr);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  ASSERT_EQ(g_ids.size(), 1u);
  EXPECT_NE(*g_ids.begin(), std::this_thread::get_id()) << "the launch ran on the calling thread";
}

// A kernel with a block-level body: out[i] = in[i] * factor for i < n.
std::atomic<int> g_thread_calls{0};
// The two counters tell which path ran, as the output is the same either way.
std::atomic<int> g_block_calls{0};

// The bound on i matters in the last block: 1000 elements in blocks of 32 take 32 blocks, or 1024
// threads, and the last 24 write nothing. They still count as calls.
void scale_kernel(const uint32_t* in, uint32_t* out, uint32_t n, uint32_t factor) {
  g_thread_calls.fetch_add(1, std::memory_order_relaxed);
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = in[i] * factor;
}

// Does the work of a whole block in one call, looping over what would be threadIdx.x. The last
// block starts at 31 * 32 = 992 and stops at n = 1000. It must give the same output as
// scale_kernel, since the per-thread setting decides which of the two runs.
struct ScaleBlock {
  static void run_block(const uint32_t* in, uint32_t* const& out, const uint32_t& n, const uint32_t& factor) {
    g_block_calls.fetch_add(1, std::memory_order_relaxed);
    const uint32_t first = blockIdx.x * blockDim.x;
    for (uint32_t i = first; i < first + blockDim.x && i < n; ++i) out[i] = in[i] * factor;
  }
};

TEST_F(LaunchTest, BlockBodyAndPerThreadPathAgree) {
  constexpr uint32_t n = 1000;
  std::vector<uint32_t> in(n);
  for (uint32_t i = 0; i < n; ++i) in[i] = i * 7 + 1;
  const dim3 grid((n + 31) / 32);
  for (bool per_thread : {false, true}) {
    SCOPED_TRACE(per_thread ? "per thread" : "block body");
    rt::set_per_thread_execution(per_thread);
    EXPECT_EQ(rt::per_thread_execution(), per_thread);
    g_thread_calls = 0;
    g_block_calls = 0;
    std::vector<uint32_t> out(n, 0);
    rt::launch<ScaleBlock>(scale_kernel, grid, dim3(32), 0, nullptr, in.data(), out.data(), n, 3u);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    // The block body is called once per block, 32 times, and the kernel once per thread, 1024
    // times; the path that was not chosen must stay at 0.
    EXPECT_EQ(g_block_calls.load(), per_thread ? 0 : static_cast<int>(grid.x));
    EXPECT_EQ(g_thread_calls.load(), per_thread ? static_cast<int>(grid.x * 32) : 0);
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(out[i], in[i] * 3) << i;
  }
}

TEST_F(LaunchTest, LaunchCapturesArgumentsByValue) {
  Gate gate;
  cudaStream_t s = nullptr;
  ASSERT_EQ(cudaStreamCreate(&s), cudaSuccess);
  // Holds the stream, so the launch below cannot run before factor has been changed.
  launch_1x1(wait_gate_kernel, s, &gate);
  std::vector<uint32_t> in{2}, out{0};
  uint32_t factor = 5;
  rt::launch(scale_kernel, dim3(1), dim3(1), 0, s, in.data(), out.data(), 1u, factor);
  factor = 100;
  gate.open = true;
  // Destroying the stream does not drop its queued work: the synchronize below still waits for the
  // kernel, which uses in and out.
  ASSERT_EQ(cudaStreamDestroy(s), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  // 2 * 5 = 10; had the launch kept a reference to factor, this would be 200.
  EXPECT_EQ(out[0], 10u);
  EXPECT_FALSE(gate.timed_out);
}

void throwing_kernel() { throw std::runtime_error("kernel failure for the test"); }

TEST(LaunchDeathTest, AnExceptionFromAKernelEndsTheProcessLoudly) {
  // In this style the child process runs the test binary afresh, and so does not depend on threads
  // that a plain fork would leave behind.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The synchronize belongs inside the statement: it keeps the child alive until the queued
  // kernels have run. The expected text is matched against the child's stderr and includes the
  // message of the exception.
  EXPECT_DEATH(
      {
        rt::launch(throwing_kernel, dim3(4), dim3(2), 0, nullptr);
        cudaDeviceSynchronize();
      },
      "a kernel threw an exception: kernel failure for the test");
}

}  // namespace
