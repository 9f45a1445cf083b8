// A commit of host leaf matrices of at least two chunks on the default
// stream copies and hashes the leaves chunk by chunk over two streams of its
// own, and gives the root of the same matrices read from device memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cpu_runtime/test_hooks.h"
#include "hash/hash.h"
#include "merkle/tree.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using cpu_runtime::hooks::Op;
using m31::M31;
namespace hooks = cpu_runtime::hooks;

namespace {

class MerkleLeafChunks : public CleanRuntime {
 protected:
  // Three chunks of leaf rows and a part of one: 16 columns of 64 bytes a row.
  static constexpr uint64_t kRows = 3 * hash::SpongeHasher<M31, M31>::kChunkBytes / 64 + 1000;
  // A matrix injected eight layers up.
  static constexpr uint64_t kSmallRows = (kRows + 255) / 256;

  device_context::DeviceContext ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher{16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx};
  std::vector<M31> big = reference::counting(16 * kRows, 7), small = reference::counting(3 * kSmallRows, 5000);

  // The root of the same matrices committed from device memory, in one launch per layer.
  std::vector<M31> root_from_device() {
    M31 *d_big = nullptr, *d_small = nullptr;
    EXPECT_EQ(cudaMalloc(&d_big, 4 * big.size()), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&d_small, 4 * small.size()), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d_big, big.data(), 4 * big.size(), cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(d_small, small.data(), 4 * small.size(), cudaMemcpyHostToDevice), cudaSuccess);
    std::vector<M31> root;
    {
      merkle::Tree tree(hasher, merkle::Layout::plonky3);
      EXPECT_EQ(tree.commit({{d_big, 16, kRows}, {d_small, 3, kSmallRows}}, ctx), cudaSuccess);
      root = tree.root();
    }
    cudaFree(d_big);
    cudaFree(d_small);
    return root;
  }
};

TEST_F(MerkleLeafChunks, HostLeavesGoInChunksOverTwoStreamsOnTheDefaultStream) {
  const std::vector<M31> want = root_from_device();
  merkle::Tree tree(hasher, merkle::Layout::plonky3);
  hooks::start_trace();
  ASSERT_EQ(tree.commit({{big.data(), 16, kRows}, {small.data(), 3, kSmallRows}}, ctx), cudaSuccess);
  const auto trace = hooks::stop_trace();
  EXPECT_EQ(tree.root(), want);

  // Between the two creations and the two destructions: per chunk the copy
  // of its rows and its hash_2d launch, on alternating streams.
  const auto created = std::find_if(trace.begin(), trace.end(), [](const auto& e) { return e.op == Op::StreamCreate; });
  ASSERT_NE(created, trace.end());
  ASSERT_EQ(created[1].op, Op::StreamCreate);
  const cudaStream_t s[2] = {created[0].stream, created[1].stream};
  EXPECT_NE(s[0], s[1]);
  uint64_t chunks = 0, bytes = 0;
  auto e = created + 2;
  for (; e != trace.end() && e->op == Op::MemcpyAsync; e += 4, ++chunks) {
    EXPECT_EQ(e->stream, s[chunks % 2]) << "chunk " << chunks;
    EXPECT_EQ(e->kind, int(cudaMemcpyHostToDevice));
    bytes += e->bytes;
    ASSERT_EQ(e[1].op, Op::Launch);
    EXPECT_EQ(e[1].stream, s[chunks % 2]);
    EXPECT_EQ(e[2].op, Op::PeekAtLastError);
    EXPECT_EQ(e[3].op, Op::GetLastError);
  }
  EXPECT_EQ(chunks, 4u);
  EXPECT_EQ(bytes, 4 * big.size()) << "every leaf row copied once";
  ASSERT_LE(e + 2, trace.end());
  EXPECT_EQ(e[0].op, Op::StreamDestroy);
  EXPECT_EQ(e[1].op, Op::StreamDestroy);
  // Nothing of the commit waits, and the rest runs on the default stream.
  for (const auto& entry : trace) {
    EXPECT_NE(entry.op, Op::StreamSynchronize);
    if (entry.op == Op::Launch && (&entry < &*created || &entry > &e[1])) {
      EXPECT_EQ(entry.stream, nullptr);
    }
  }
}

TEST_F(MerkleLeafChunks, OnAStreamOfTheCallersTheLeavesGoWhole) {
  const std::vector<M31> want = root_from_device();
  cudaStream_t stream = nullptr;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  {
    const device_context::DeviceContext own{stream, 0, nullptr};
    merkle::Tree tree(hasher, merkle::Layout::plonky3);
    hooks::start_trace();
    ASSERT_EQ(tree.commit({{big.data(), 16, kRows}, {small.data(), 3, kSmallRows}}, own), cudaSuccess);
    const auto names = hooks::trace_names(hooks::stop_trace());
    EXPECT_EQ(std::count(names.begin(), names.end(), "StreamCreate"), 0);
    EXPECT_EQ(tree.root(), want);
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

}  // namespace
