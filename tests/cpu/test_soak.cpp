// Long use through the C interface: many create/load -> hash -> delete cycles
// must leave no device allocation behind and must not make the process grow.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "m31_poseidon2/m31_poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"
#include "support/sanitizer.h"

using m31::M31;

namespace {

constexpr int kCycles = 10000;
constexpr int kFirstMeasure = 1000;
constexpr uint32_t kStates = 3;
constexpr long kAllowedGrowth = 1L << 20;  // noise of the host allocator

long resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

class Soak : public CleanRuntime {};

}  // namespace

TEST_F(Soak, TenThousandCyclesLeaveNothingAllocatedAndStopGrowing) {
  void* stream = nullptr;
  const m31_device_context ctx{&stream, 0, nullptr};
  const m31_sponge_config cfg{{&stream, 0, nullptr}, 0, 0, 0, {0}};

  // The cycles load the widths in turn, or (every third cycle) create the
  // same set from its tables; each batch is checked against the host.
  std::vector<std::vector<uint32_t>> inputs, expected;
  for (uint32_t width : reference::kWidths) {
    const auto input = reference::counting(kStates * width, width);
    std::vector<uint32_t> in, out;
    for (M31 x : input) in.push_back(x.value());
    for (M31 x : reference::hash_many(input, kStates, width, 2, reference::builtin_record(width)))
      out.push_back(x.value());
    inputs.push_back(in);
    expected.push_back(out);
  }

  long at_first = 0, at_last = 0;
  std::vector<uint32_t> output(kStates * 2);
  for (int i = 1; i <= kCycles; ++i) {
    const size_t w = size_t(i) % std::size(reference::kWidths);
    const uint32_t width = reference::kWidths[w];
    m31_poseidon2_hasher* h = nullptr;
    if (i % 3 == 0) {
      const auto set = reference::builtin_record(width);
      ASSERT_EQ(m31_poseidon2_create_cuda(&h, width, width, uint32_t(set.alpha), uint32_t(set.internal_rounds),
                                          uint32_t(set.external_rounds),
                                          reinterpret_cast<const uint32_t*>(set.round_constants),
                                          reinterpret_cast<const uint32_t*>(set.internal_matrix_diag), 0, 0, &ctx),
                0)
          << "cycle " << i;
    } else {
      ASSERT_EQ(m31_poseidon2_load_cuda(&h, width, width, 0, 0, &ctx), 0) << "cycle " << i;
    }
    ASSERT_EQ(m31_poseidon2_hash_many_cuda(h, inputs[w].data(), output.data(), kStates, width, 2, &cfg), 0)
        << "cycle " << i;
    ASSERT_EQ(output, expected[w]) << "cycle " << i;
    ASSERT_EQ(m31_poseidon2_delete_cuda(h), 0);
    if (i == kFirstMeasure) at_first = resident_bytes();
    if (i == kCycles) at_last = resident_bytes();
  }
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(leaked(), 0u);
  std::printf("resident memory: %ld KiB after %d cycles, %ld KiB after %d (growth %ld KiB)\n", at_first >> 10,
              kFirstMeasure, at_last >> 10, kCycles, (at_last - at_first) >> 10);
  if (sanitizer::kAny) {
    // The sanitizer keeps freed blocks resident in its quarantine on purpose.
    std::printf("growth not compared: sanitizer build\n");
  } else {
    EXPECT_LE(at_last - at_first, kAllowedGrowth);
  }
}
