// Host buffers of hash_many read and written in place by the cpu device's
// kernels: no staging buffer or copy, the digests of the staged flow, and the
// queued work still in stream order when the call returns early.
#include <gtest/gtest.h>

#include <vector>

#include "poseidon2/poseidon2.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"
#include "support/staged_host_buffers.h"

using m31::M31;

namespace {

class HostBuffersInPlace : public CleanRuntime {
 protected:
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher{16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx};
  static constexpr uint32_t n = 100;
  std::vector<M31> input = reference::counting(n * 16);

  // The runtime calls of one batch, host buffers both ways, into `output`.
  Names traced_batch(std::vector<M31>& output, bool asynchronous) {
    hash::SpongeConfig cfg = hash::default_sponge_config(ctx);
    cfg.asynchronous = asynchronous;
    hooks::start_trace();
    EXPECT_EQ(hasher.hash_many(input.data(), output.data(), n, 16, 8, cfg), cudaSuccess);
    const Names calls = hooks::trace_names(hooks::stop_trace());
    EXPECT_EQ(cudaStreamSynchronize(ctx.stream), cudaSuccess);
    return calls;
  }
};

bool names_any(const Names& calls, const Names& of) {
  for (const std::string& c : calls)
    for (const std::string& o : of)
      if (c == o) return true;
  return false;
}

}  // namespace

TEST_F(HostBuffersInPlace, NoStagingAndTheStagedFlowsDigests) {
  const Names staging = {"MallocAsync", "MemcpyAsync", "FreeAsync"};
  const auto expected = reference::hash_many(input, n, 16, 8, reference::builtin_record(16));
  for (bool asynchronous : {false, true}) {
    SCOPED_TRACE(asynchronous ? "asynchronous" : "waits");
    std::vector<M31> in_place(n * 8), staged(n * 8);
    EXPECT_FALSE(names_any(traced_batch(in_place, asynchronous), staging));
    {
      const StagedHostBuffers forced;
      EXPECT_TRUE(names_any(traced_batch(staged, asynchronous), staging));
    }
    EXPECT_EQ(in_place, expected);
    EXPECT_EQ(staged, expected);
  }
}
