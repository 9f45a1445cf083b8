// Every test on the cpu device starts and ends with a clean runtime: no
// injected failure, no pending error, and an empty allocation table.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_runtime/test_hooks.h"

// What the tests on the cpu device use with the fixture: the hooks, their
// op names, a trace as names, and the capture of the error stream where the
// library writes its reports.
namespace hooks = cpu_runtime::hooks;
using cpu_runtime::hooks::Op;
using Names = std::vector<std::string>;  // what hooks::trace_names gives
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

class CleanRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    cpu_runtime::hooks::reset();
    (void)cudaGetLastError();
    allocations_before_ = cpu_runtime::hooks::live_allocations();
  }
  void TearDown() override {
    cpu_runtime::hooks::reset();
    (void)cudaGetLastError();
  }
  // Counts allocations made so far (fixtures' own buffers) as not leaked.
  void rebaseline() { allocations_before_ = cpu_runtime::hooks::live_allocations(); }
  // Device allocations made since SetUp (or rebaseline) and not released.
  size_t leaked() const { return cpu_runtime::hooks::live_allocations() - allocations_before_; }

 private:
  size_t allocations_before_ = 0;
};
