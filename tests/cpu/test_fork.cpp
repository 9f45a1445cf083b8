// fork() after the runtime has been used: the parent's worker threads do not
// exist in the child, which must still get a working runtime, and the parent
// goes on as before. A child that has not ended by a deadline is killed, so
// a hang fails the test instead of blocking the run (ctest has a timeout for
// this suite too).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "cpu_runtime/launch.h"
#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"
#include "support/sanitizer.h"

using m31::M31;

namespace {

constexpr uint32_t kWidth = 16;
constexpr uint32_t kStates = 4096;  // several blocks, so the launch goes to the worker pool

// Runs `child` in a forked child and returns its exit status: 0 when it
// returned true; -1 when it had not ended after `deadline` and was killed.
int in_child(const std::function<bool()>& child, std::chrono::seconds deadline = std::chrono::seconds(30)) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) _exit(child() ? 0 : 1);
  if (pid < 0) return -2;
  const auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class Fork : public CleanRuntime {
 protected:
  // Hashes the counting batch on `stream` and compares it with the host reference.
  bool hashes_right(cudaStream_t stream, bool asynchronous = false) {
    device_context::DeviceContext ctx{stream, 0, nullptr};
    hash::SpongeConfig cfg = hash::default_sponge_config(ctx);
    cfg.asynchronous = asynchronous;
    std::vector<M31> output(kStates);
    if (hasher.hash_many(input.data(), output.data(), kStates, kWidth, 1, cfg) != cudaSuccess) return false;
    if (asynchronous && cudaStreamSynchronize(stream) != cudaSuccess) return false;
    return output == expected;
  }

  device_context::DeviceContext default_ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher{kWidth, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, default_ctx};
  const std::vector<M31> input = reference::counting(uint64_t(kStates) * kWidth);
  const std::vector<M31> expected =
      reference::hash_many(input, kStates, kWidth, 1, reference::builtin_record(int(kWidth)));
};

TEST_F(Fork, TheChildHashesAfterTheParentHasUsedTheRuntime) {
  if (sanitizer::kThread) GTEST_SKIP() << "ThreadSanitizer ends a child of a threaded process that starts threads";
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_TRUE(hashes_right(nullptr));
  ASSERT_TRUE(hashes_right(stream));

  // Output of a batch still in flight when the process forks.
  std::vector<M31> in_flight(kStates);
  const device_context::DeviceContext ctx{stream, 0, nullptr};
  hash::SpongeConfig async = hash::default_sponge_config(ctx);
  async.asynchronous = true;

  const struct {
    const char* name;
    std::function<void()> before;  // in the parent, just before the fork
    std::function<bool()> child;
  } cases[] = {
      {"the default stream", [] {}, [&] { return hashes_right(nullptr); }},
      {"a stream the parent created", [] {}, [&] { return hashes_right(stream) && hashes_right(stream, true); }},
      {"a batch in flight at the fork",
       [&] {
         std::fill(in_flight.begin(), in_flight.end(), M31::zero());
         ASSERT_EQ(hasher.hash_many(input.data(), in_flight.data(), kStates, kWidth, 1, async), cudaSuccess);
       },
       [&] { return cudaStreamSynchronize(stream) == cudaSuccess && in_flight == expected && hashes_right(stream); }},
      {"a child of the child",
       [] {},
       [&] { return hashes_right(nullptr) && in_child([&] { return hashes_right(stream); }) == 0; }},
      {"more workers than before", [] {},
       [&] {
         cpu_runtime::set_worker_count(cpu_runtime::worker_count() + 3);
         return hashes_right(nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    EXPECT_EQ(in_child(c.child), 0) << "1: a wrong result; -1: the child hung";
    // The parent's runtime is untouched by the fork.
    EXPECT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_TRUE(hashes_right(stream));
    EXPECT_TRUE(hashes_right(nullptr, true));
  }
  EXPECT_EQ(in_flight, expected);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
