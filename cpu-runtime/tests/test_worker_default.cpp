// The default worker count: the CPUs the process may run on, or
// M31_CPU_WORKERS when that holds a count.
#include <sched.h>
#include <stdlib.h>

#include <string>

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

}  // namespace
