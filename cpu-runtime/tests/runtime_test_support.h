// Shared pieces of the cpu runtime tests: a fixture that starts and ends each
// test with a clean runtime, and small kernels that make ordering visible.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "cpu_runtime/launch.h"
#include "cpu_runtime/runtime.h"
#include "cpu_runtime/test_hooks.h"

namespace rt = cpu_runtime;
namespace hooks = cpu_runtime::hooks;

// Resets the runtime around each test and checks that the test (and the
// runtime paths it drove) left no allocation behind.
class RuntimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hooks::reset();
    allocations_before_ = hooks::live_allocations();
  }
  void TearDown() override {
    hooks::reset();
    EXPECT_EQ(hooks::live_allocations(), allocations_before_) << "the test leaked device memory";
  }

 private:
  size_t allocations_before_ = 0;
};

// How long a kernel waits for the host before it gives up, so that a broken
// ordering fails the test instead of hanging it.
constexpr auto kGateTimeout = std::chrono::seconds(20);

// A flag that a kernel waits on and the host (or another kernel) opens.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<bool> timed_out{false};
};

// Waits until the gate opens (or the timeout passes, which it records).
inline void wait_gate_kernel(Gate* gate) {
  const auto deadline = std::chrono::steady_clock::now() + kGateTimeout;
  while (!gate->open.load(std::memory_order_acquire)) {
    if (std::chrono::steady_clock::now() > deadline) {
      gate->timed_out.store(true);
      return;
    }
    std::this_thread::yield();
  }
}

inline void open_gate_kernel(Gate* gate) { gate->open.store(true, std::memory_order_release); }

// The order in which recording kernels ran.
struct Log {
  std::atomic<int> count{0};
  int ids[256] = {};
  int size() const { return count.load(); }
};

inline void record_kernel(Log* log, int id) {
  if (blockIdx.x == 0 && threadIdx.x == 0) log->ids[log->count.fetch_add(1)] = id;
}

inline void launch_1x1(void (*kernel)(Gate*), cudaStream_t stream, Gate* gate) {
  rt::launch(kernel, dim3(1), dim3(1), 0, stream, gate);
}

inline void record(Log* log, int id, cudaStream_t stream) {
  rt::launch(record_kernel, dim3(1), dim3(1), 0, stream, log, id);
}
