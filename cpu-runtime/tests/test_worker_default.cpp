// The default worker count: the CPUs the process may run on, or
// M31_CPU_WORKERS when that holds a count; and a process that may run on one
// CPU only, which must still finish every kind of work.
#include <sched.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime_test_support.h"

namespace {

class WorkerDefaultTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    ASSERT_EQ(sched_getaffinity(0, sizeof saved_, &saved_), 0);
    unsetenv("M31_CPU_WORKERS");
  }
  void TearDown() override {
    unsetenv("M31_CPU_WORKERS");
    sched_setaffinity(0, sizeof saved_, &saved_);
    rt::set_worker_count(0);
    RuntimeTest::TearDown();
  }

  // Narrows this thread's mask to the first n CPUs it may use; false when it
  // may use fewer.
  bool allow_first_cpus(int n) {
    cpu_set_t narrow;
    CPU_ZERO(&narrow);
    int taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < n; ++cpu)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &narrow);
        ++taken;
      }
    return taken == n && sched_setaffinity(0, sizeof narrow, &narrow) == 0;
  }

  cpu_set_t saved_;
};

TEST_F(WorkerDefaultTest, FollowsTheAffinityMask) {
  for (int n : {1, 2}) {
    if (!allow_first_cpus(n)) GTEST_SKIP() << "the process may use fewer than " << n << " CPUs";
    rt::set_worker_count(0);
    EXPECT_EQ(rt::worker_count(), unsigned(n));
  }
  // A launch still runs every block on the narrowed pool.
  std::atomic<int> runs{0};
  rt::launch(+[](std::atomic<int>* r) { r->fetch_add(1); }, dim3(64), dim3(4), 0, nullptr, &runs);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(runs.load(), 256);
}

TEST_F(WorkerDefaultTest, EnvironmentCountWinsOverTheMaskAndAnExplicitCountOverBoth) {
  ASSERT_TRUE(allow_first_cpus(1));
  for (const char* text : {"1", "3", "07", "12"}) {
    setenv("M31_CPU_WORKERS", text, 1);
    testing::internal::CaptureStderr();
    rt::set_worker_count(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rt::worker_count(), unsigned(std::stoul(text))) << text;
    rt::set_worker_count(2);
    EXPECT_EQ(rt::worker_count(), 2u) << text;
  }
}

TEST_F(WorkerDefaultTest, AValueThatIsNoCountIsReportedAndIgnored) {
  ASSERT_TRUE(allow_first_cpus(1));
  for (const char* text : {"", "0", "4097", "-2", "+2", " 2", "2 ", "2x", "many", "18446744073709551617"}) {
    setenv("M31_CPU_WORKERS", text, 1);
    testing::internal::CaptureStderr();
    rt::set_worker_count(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cpu_runtime: ignoring M31_CPU_WORKERS=\"" + std::string(text) + "\": expected a count from 1 to 4096\n");
    EXPECT_EQ(rt::worker_count(), 1u) << '"' << text << '"';
  }
}

void add_one_kernel(uint32_t* data) { data[blockIdx.x * blockDim.x + threadIdx.x] += 1; }
// Its block body: a small launch of it may run on the launching thread.
struct AddOneBlock {
  static void run_block(uint32_t* const& data) {
    for (uint32_t t = 0; t < blockDim.x; ++t) data[blockIdx.x * blockDim.x + t] += 1;
  }
};

// What the child of the one-CPU test runs: a gate on one stream opened by a
// kernel on another, a launch spread over the pool, a copy large enough to be
// split over it, and a small launch of a block body; 0 when all of it came
// out right, else the number of the step that did not.
int run_every_path(unsigned workers) {
  rt::set_worker_count(workers);
  cudaStream_t s1 = nullptr, s2 = nullptr;
  if (cudaStreamCreate(&s1) != cudaSuccess || cudaStreamCreate(&s2) != cudaSuccess) return 1;
  Gate gate;
  Log log;
  launch_1x1(wait_gate_kernel, s1, &gate);
  record(&log, 1, s1);
  launch_1x1(open_gate_kernel, s2, &gate);
  if (cudaStreamSynchronize(s1) != cudaSuccess || log.size() != 1 || gate.timed_out) return 2;

  constexpr uint32_t kCount = uint32_t{1} << 21;  // 8 MiB: a copy split over the pool
  std::vector<uint32_t> host(kCount), back(kCount, 0);
  for (uint32_t i = 0; i < kCount; ++i) host[i] = i;
  uint32_t* d = nullptr;
  if (cudaMalloc(&d, kCount * sizeof(uint32_t)) != cudaSuccess) return 3;
  cudaMemcpy(d, host.data(), kCount * sizeof(uint32_t), cudaMemcpyHostToDevice);
  rt::launch(add_one_kernel, dim3(kCount / 32), dim3(32), 0, s2, d);
  rt::launch<AddOneBlock>(add_one_kernel, dim3(1), dim3(32), 0, s2, d);
  cudaMemcpyAsync(back.data(), d, kCount * sizeof(uint32_t), cudaMemcpyDeviceToHost, s2);
  if (cudaStreamSynchronize(s2) != cudaSuccess) return 4;
  for (uint32_t i = 0; i < kCount; ++i)
    if (back[i] != i + (i < 32 ? 2 : 1)) return 5;
  if (cudaFree(d) != cudaSuccess || cudaStreamDestroy(s1) != cudaSuccess || cudaStreamDestroy(s2) != cudaSuccess)
    return 6;
  return cudaDeviceSynchronize() == cudaSuccess && cudaGetLastError() == cudaSuccess ? 0 : 7;
}

// A process that may use one CPU (and so every worker it starts), with one
// worker and with more workers than CPUs: every path finishes. A runtime
// thread that spun on the CPU the awaited one needs would only slow this
// down; one that waited without being woken would hang it, which the alarm
// turns into a failure. The mask is set before the process starts (a fork
// that is executed again), so that the runtime's first threads have it too.
constexpr const char* kOneCpuChild = "M31_TEST_ONE_CPU_CHILD";

TEST_F(WorkerDefaultTest, OneAllowedCpuRunsEveryPathWithoutDeadlock) {
  if (getenv(kOneCpuChild) != nullptr) {
    ASSERT_EQ(rt::worker_count(), 1u);
    EXPECT_EQ(run_every_path(1), 0) << "the step that failed with one worker";
    EXPECT_EQ(run_every_path(4), 0) << "the step that failed with four";
    return;
  }
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(pid, -1) << std::strerror(errno);
  if (pid == 0) {
    if (!allow_first_cpus(1)) _exit(100);
    alarm(120);
    setenv(kOneCpuChild, "1", 1);
    execl("/proc/self/exe", "test_worker_default",
          "--gtest_filter=WorkerDefaultTest.OneAllowedCpuRunsEveryPathWithoutDeadlock", static_cast<char*>(nullptr));
    _exit(101);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status) << " (14: it hung)";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's test failed (its output is above)";
}

}  // namespace
