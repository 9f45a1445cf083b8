// Batch hashing end to end through the hasher, on every width, against the
// host permutation; and the fixed digests of the benchmark batch.
#include <gtest/gtest.h>

#include <vector>

#include "poseidon2/poseidon2.h"
#include "support/device.h"
#include "support/reference.h"

using m31::M31;

namespace {

struct Shape {
  uint32_t n, input_len, output_len;  // lengths as fractions of T are resolved below
};

class BatchHashing : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override { REQUIRE_DEVICE(); }
  device_context::DeviceContext ctx = device_context::get_default_device_context();
};

uint32_t value(const std::vector<M31>& v, size_t i) { return v[i].value(); }

}  // namespace

TEST_P(BatchHashing, MatchesTheHostPermutation) {
  const uint32_t t = GetParam();
  poseidon2::Poseidon2<M31> hasher(t, t, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const auto record = reference::builtin_record(t);
  // 33 records take two blocks, the last with 31 idle threads; lengths 0,
  // partial and full; output lengths 0, 1 and the whole state.
  const uint32_t lens[][2] = {{t, 1}, {0, 2}, {t / 2, t}, {1, 0}, {t, t}};
  for (const auto& len : lens) {
    SCOPED_TRACE(testing::Message() << "input_len " << len[0] << " output_len " << len[1]);
    const uint32_t n = 33;
    const auto input = reference::counting(uint64_t(n) * len[0], 5);
    const uint32_t sentinel = 0x7eadbeef;
    std::vector<M31> output(uint64_t(n) * len[1] + 4, M31::from_u32(sentinel));
    ASSERT_EQ(hasher.hash_many(input.data(), output.data(), n, len[0], len[1], hash::default_sponge_config(ctx)),
              cudaSuccess);
    const auto expected = reference::hash_many(input, n, len[0], len[1], record);
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(output[i], expected[i]) << "element " << i;
    for (size_t i = expected.size(); i < output.size(); ++i) ASSERT_EQ(value(output, i), sentinel);
  }
}

TEST_P(BatchHashing, AsynchronousOnAStreamMatchesSynchronous) {
  const uint32_t t = GetParam();
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  device_context::DeviceContext sctx{stream, 0, nullptr};
  {
    poseidon2::Poseidon2<M31> hasher(t, t, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, sctx);
    const uint32_t n = 1000;
    const auto input = reference::counting(uint64_t(n) * t);
    std::vector<M31> sync_out(n), async_out(n);
    ASSERT_EQ(hasher.hash_many(input.data(), sync_out.data(), n, t, 1, hash::default_sponge_config(ctx)),
              cudaSuccess);
    hash::SpongeConfig cfg = hash::default_sponge_config(sctx);
    cfg.asynchronous = true;
    ASSERT_EQ(hasher.hash_many(input.data(), async_out.data(), n, t, 1, cfg), cudaSuccess);
    ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
    EXPECT_EQ(async_out, sync_out);
  }
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(EveryWidth, BatchHashing, testing::ValuesIn(reference::kWidths));

TEST(BatchHashingKnownAnswers, Width16) {
  REQUIRE_DEVICE();
  auto ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher(16, 16, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const auto cfg = hash::default_sponge_config(ctx);
  // Origin of the digests below: fixed known answers of batch hashing, not
  // values computed by this library (the first four are also the first lines
  // of tests/vectors/bench_1024.txt).

  // The benchmark batch: state s holds 16s ... 16s + 15.
  const auto input = reference::counting(4 * 16);
  std::vector<M31> out(4);
  ASSERT_EQ(hasher.hash_many(input.data(), out.data(), 4, 16, 1, cfg), cudaSuccess);
  EXPECT_EQ(out, (std::vector<M31>{M31::from_u32(1348310665), M31::from_u32(1326884140),
                                   M31::from_u32(2021489067), M31::from_u32(580430629)}));

  // An empty record permutes the all-zero state.
  std::vector<M31> zero_state(4);
  ASSERT_EQ(hasher.hash_many(input.data(), zero_state.data(), 1, 0, 4, cfg), cudaSuccess);
  EXPECT_EQ(zero_state, (std::vector<M31>{M31::from_u32(1183174448), M31::from_u32(1175856650),
                                          M31::from_u32(1867564627), M31::from_u32(1119649365)}));

  // A short record is padded with zero lanes.
  const std::vector<M31> short_record{M31::from_u32(1), M31::from_u32(2), M31::from_u32(3)};
  std::vector<M31> padded(2);
  ASSERT_EQ(hasher.hash_many(short_record.data(), padded.data(), 1, 3, 2, cfg), cudaSuccess);
  EXPECT_EQ(padded, (std::vector<M31>{M31::from_u32(1530004514), M31::from_u32(814934367)}));
}

TEST(BatchHashingKnownAnswers, DeviceBuffersAreUsedInPlace) {
  REQUIRE_DEVICE();
  auto ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher(16, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const uint32_t n = 100;
  const auto input = reference::counting(n * 16);
  M31 *d_in = nullptr, *d_out = nullptr;
  ASSERT_EQ(cudaMalloc(&d_in, 4 * input.size()), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&d_out, 4 * n * 2), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(d_in, input.data(), 4 * input.size(), cudaMemcpyHostToDevice), cudaSuccess);
  hash::SpongeConfig cfg = hash::default_sponge_config(ctx);
  cfg.inputs_on_device = cfg.outputs_on_device = true;
  ASSERT_EQ(hasher.hash_many(d_in, d_out, n, 16, 2, cfg), cudaSuccess);
  std::vector<M31> out(n * 2);
  ASSERT_EQ(cudaMemcpy(out.data(), d_out, 4 * out.size(), cudaMemcpyDeviceToHost), cudaSuccess);
  EXPECT_EQ(out, reference::hash_many(input, n, 16, 2, reference::builtin_record(16)));
  cudaFree(d_in);
  cudaFree(d_out);
}
