// Merkle trees queue on the caller's stream: commit queues every step there
// and never waits; root and a batch of openings wait once each.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu_runtime/test_hooks.h"
#include "merkle/tree.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using cpu_runtime::hooks::Op;
using m31::M31;
namespace hooks = cpu_runtime::hooks;

namespace {

class MerkleStreams : public CleanRuntime {};

size_t count(const std::vector<hooks::TraceEntry>& trace, Op op) {
  return size_t(std::count_if(trace.begin(), trace.end(), [&](const hooks::TraceEntry& e) { return e.op == op; }));
}

TEST_F(MerkleStreams, CommitQueuesOnTheCallersStreamAndReadsWaitOnce) {
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  {
    device_context::DeviceContext ctx{stream, 0, nullptr};
    poseidon2::Poseidon2<M31> hasher(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    const std::vector<M31> big = reference::counting(16 * 100), small = reference::counting(3 * 25, 5000);
    merkle::Tree tree(hasher, merkle::Layout::plonky3);

    hooks::start_trace();
    ASSERT_EQ(tree.commit({{const_cast<M31*>(big.data()), 16, 100}, {const_cast<M31*>(small.data()), 3, 25}}, ctx),
              cudaSuccess);
    const auto commit = hooks::stop_trace();
    EXPECT_EQ(count(commit, Op::StreamSynchronize) + count(commit, Op::DeviceSynchronize), 0u)
        << testing::PrintToString(hooks::trace_names(commit));
    // Leaves, 50 (pure), 25 (injected), 13, 7, 4, 2, 1: eight launches.
    EXPECT_EQ(count(commit, Op::Launch), 8u);
    for (const hooks::TraceEntry& e : commit) {
      if (e.op == Op::Launch || e.op == Op::MemcpyAsync || e.op == Op::MallocAsync) {
        EXPECT_EQ(e.stream, stream);
      }
    }

    hooks::start_trace();
    const std::vector<M31> root = tree.root();
    const std::vector<merkle::Opening> openings = tree.open({0, 57, 99});
    const auto reads = hooks::stop_trace();
    EXPECT_EQ(count(reads, Op::StreamSynchronize), 2u) << testing::PrintToString(hooks::trace_names(reads));
    EXPECT_EQ(count(reads, Op::DeviceSynchronize) + count(reads, Op::Launch) + count(reads, Op::MallocAsync), 0u);
    EXPECT_EQ(openings.size(), 3u);
  }
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(leaked(), 0u);
}

}  // namespace
