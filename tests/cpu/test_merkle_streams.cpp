// Merkle trees queue on the caller's stream: commit queues every step there
// and never waits; root and a batch of openings wait once each; releasing a
// tree needs the stream no more once the commit has completed.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu_runtime/test_hooks.h"
#include "m31_poseidon2/m31_poseidon2.h"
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

// The caller: commit on a stream of its own, destroy the stream once
// the commit has completed, then delete the tree. The tree's buffers are
// released on the default stream, so all of them go back.
TEST_F(MerkleStreams, DeletingATreeAfterItsStreamIsGoneReleasesEverything) {
  void* default_stream = nullptr;
  const m31_device_context default_ctx{&default_stream, 0, nullptr};
  m31_poseidon2_hasher* hasher = nullptr;
  ASSERT_EQ(m31_poseidon2_load_cuda(&hasher, 16, 8, M31_STANDARD_M4, M31_STANDARD_DIFFUSION, &default_ctx), 0);
  rebaseline();
  std::vector<uint32_t> values(7 * 8);
  for (size_t i = 0; i < values.size(); ++i) values[i] = uint32_t(i);
  const m31_matrix set[] = {{values.data(), 7, 8}};
  const struct {
    const char* name;
    bool read_root;  // else the caller synchronises the stream itself
  } cases[] = {{"root read", true}, {"stream synchronised", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cudaStream_t stream = nullptr;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    void* handle = stream;
    const m31_device_context ctx{&handle, 0, nullptr};
    m31_merkle_tree* tree = nullptr;
    ASSERT_EQ(m31_merkle_commit(&tree, hasher, M31_MERKLE_NATIVE, 8, set, 1, &ctx), 0);
    std::vector<uint32_t> root(8);
    if (c.read_root)
      ASSERT_EQ(m31_merkle_root(tree, root.data()), 0);
    else
      ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    CaptureStderr();
    EXPECT_EQ(m31_merkle_delete(tree), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(leaked(), 0u);
  }
  EXPECT_EQ(m31_poseidon2_delete_cuda(hasher), 0);
}

}  // namespace
