// The cpu device's block bodies against the kernels run thread by thread:
// every width, every kernel, word for word over whole output buffers (words
// a launch must not write keep a marker), with tails, odd geometries and the
// absorb schedules that matter: rate below the width, records of width 0,
// chunks that straddle records, padding nodes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cpu_runtime/launch.h"
#include "gpu-utils/launch.h"
#include "matrix/matrix.h"
#include "poseidon2/cpu/compress_and_inject.h"
#include "poseidon2/cpu/hash_2d.h"
#include "poseidon2/cpu/hash_many.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/poseidon2.h"
#include "support/device_array.h"
#include "support/reference.h"
#include "support/runtime_fixture.h"

using m31::M31;
using Hasher = poseidon2::Poseidon2<M31>;
using Words = std::vector<uint32_t>;

namespace {

// Never a digest word: digests are canonical.
constexpr uint32_t kUnwritten = 0xFFFFFFFFu;

std::vector<M31> random_elements(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<uint32_t> canonical(0, M31::P - 1);
  std::vector<M31> v(n);
  for (M31& x : v) x = M31::from_u32(canonical(rng));
  return v;
}

// The buffers go straight to launches, so even an empty one gets an address.
DeviceArray<M31> device_array(const std::vector<M31>& host) { return DeviceArray<M31>(host, EmptyArray::OneByte); }

// Matrices of random elements, all `height` rows high, on the device, with
// their records in device memory. A width of 0 gets a null `values`, which a
// kernel must never read.
DeviceMatrixSet device_matrix_set(const std::vector<uint64_t>& widths, uint64_t height, uint32_t seed) {
  std::vector<HostMatrix> set;
  for (uint64_t w : widths) set.push_back({w, height, w == 0 ? std::vector<M31>() : random_elements(w * height, seed++)});
  // A record is read for the height even when none is absorbed.
  if (set.empty()) set.push_back({0, height, {}});
  return DeviceMatrixSet(set, EmptyArray::OneByte);
}

class BlockBodies : public CleanRuntime {
 protected:
  void TearDown() override {
    cpu_runtime::set_per_thread_execution(false);
    cpu_runtime::set_worker_count(0);
    CleanRuntime::TearDown();
  }

  // Runs `launch` thread by thread and then block-wise into `out`, marked
  // before each run, and expects the same words from both.
  void expect_same_words(DeviceArray<M31>& out, const std::function<void()>& launch) {
    Words runs[2];
    for (bool per_thread : {true, false}) {
      out.fill(kUnwritten);
      cpu_runtime::set_per_thread_execution(per_thread);
      launch();
      ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      runs[per_thread ? 0 : 1] = out.words();
    }
    EXPECT_EQ(runs[0], runs[1]);
  }

  device_context::DeviceContext ctx = device_context::get_default_device_context();
};

// Record counts either side of the pack widths (8 and 16 lanes), of 32
// threads and of the 128-thread block. (No states at all is a grid of 0
// blocks, which the runtime refuses.)
constexpr uint32_t kCounts[] = {1, 7, 8, 9, 15, 17, 31, 32, 33, 100, 127, 129};

TEST_F(BlockBodies, HashManyMatchesPerThreadOnEveryWidth) {
  for (uint32_t t : reference::kWidths) {
    for (poseidon2::MdsType mds : {poseidon2::STANDARD_M4, poseidon2::CIRCULANT_M4}) {
      Hasher hasher(t, t, mds, poseidon2::STANDARD_DIFFUSION, ctx);
      const uint32_t lengths[][2] = {{t, 1}, {t, t}, {0, t}, {1, 2}, {t - 1, t / 2}, {t / 2, 0}};
      for (uint32_t n : kCounts) {
        for (const auto& len : lengths) {
          const uint32_t input_len = len[0], output_len = len[1];  // named: C++17 lambdas cannot capture bindings
          SCOPED_TRACE(testing::Message() << "width " << t << " mds " << mds << " n " << n << " input_len " << input_len
                                          << " output_len " << output_len);
          const auto input = device_array(random_elements(size_t(n) * input_len, n + t));
          // Room past the last record: nothing may land there.
          auto output = device_array(std::vector<M31>(size_t(n) * output_len + 2 * t));
          const hash::SpongeConfig cfg{ctx, true, true, false};
          expect_same_words(output, [&] {
            EXPECT_EQ(hasher.hash_many(input.get(), output.get(), n, input_len, output_len, cfg), cudaSuccess);
          });
        }
      }
    }
  }
}

// One absorb schedule of a matrix set: its record widths, given the rate and
// the state width.
struct Schedule {
  const char* name;
  std::function<std::vector<uint64_t>(uint32_t rate, uint32_t t)> widths;
};

const Schedule kSchedules[] = {
    {"no records", [](uint32_t, uint32_t) { return std::vector<uint64_t>{}; }},
    {"one record of width 0", [](uint32_t, uint32_t) { return std::vector<uint64_t>{0}; }},
    {"rate - 1 elements", [](uint32_t r, uint32_t) { return std::vector<uint64_t>{r - 1}; }},
    {"exactly two chunks", [](uint32_t r, uint32_t) { return std::vector<uint64_t>{2 * uint64_t(r)}; }},
    {"chunks straddling records, a width-0 record between",
     [](uint32_t, uint32_t t) {
       return std::vector<uint64_t>{3, 0, t + 2, 1};
     }},
};

TEST_F(BlockBodies, Hash2dMatchesPerThreadOnEveryWidth) {
  for (uint32_t t : reference::kWidths) {
    for (uint32_t rate : {1u, (t + 1) / 2, t}) {
      Hasher hasher(t, rate, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
      for (const Schedule& schedule : kSchedules) {
        for (uint64_t height : {1u, 9u, 33u, 70u}) {
          const auto widths = schedule.widths(rate, t);
          const auto set = device_matrix_set(widths, height, uint32_t(height * t + rate));
          for (uint32_t output_len : {1u, t}) {
            SCOPED_TRACE(testing::Message() << "width " << t << " rate " << rate << " " << schedule.name << " height "
                                            << height << " output_len " << output_len);
            auto output = device_array(std::vector<M31>(height * output_len + 2 * t));
            expect_same_words(output, [&] {
              EXPECT_EQ(hasher.hash_2d(set.get(), output.get(), uint32_t(widths.size()), output_len, height, ctx),
                        cudaSuccess);
            });
          }
        }
      }
    }
  }
}

TEST_F(BlockBodies, Hash2dGridsThatDoNotMatchTheHeight) {
  Hasher hasher(8, 4, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const uint64_t height = 45;
  const auto set = device_matrix_set({6}, height, 1);
  // Fewer rows launched than the set has (rows 32..44 stay unwritten), and more.
  for (uint64_t rows : {20u, 100u}) {
    SCOPED_TRACE(testing::Message() << "number_of_rows " << rows);
    auto output = device_array(std::vector<M31>(height * 2 + 8));
    expect_same_words(output,
                      [&] { EXPECT_EQ(hasher.hash_2d(set.get(), output.get(), 1, 2, rows, ctx), cudaSuccess); });
  }
}

TEST_F(BlockBodies, CompressAndInjectMatchesPerThreadOnEveryWidth) {
  for (uint32_t t : reference::kWidths) {
    for (uint32_t rate : {1u, t}) {
      Hasher hasher(t, rate, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
      // The shortest digest, one between and the longest (2d = T).
      std::vector<uint32_t> digest_lens{1};
      for (uint32_t d : {t / 3, t / 2})
        if (d > digest_lens.back()) digest_lens.push_back(d);
      for (uint32_t d : digest_lens) {
        for (const Schedule& schedule : kSchedules) {
          // 5 and 70 leave padding nodes, inside the last pack and whole
          // packs of them; 0 makes an empty layer, launched as one block.
          for (uint64_t height : {0u, 1u, 5u, 8u, 33u, 70u}) {
            const auto widths = schedule.widths(rate, t);
            const auto set = device_matrix_set(widths, height, uint32_t(height * t + d));
            const uint64_t nodes = poseidon2::next_pow_of_two(uint32_t(height));
            SCOPED_TRACE(testing::Message() << "width " << t << " rate " << rate << " digest_len " << d << " "
                                            << schedule.name << " height " << height);
            const auto prev = device_array(random_elements(2 * nodes * d, d + t));
            auto next = device_array(std::vector<M31>(nodes * d + 2 * t));
            expect_same_words(next, [&] {
              EXPECT_EQ(hasher.compress_and_inject(set.get(), uint32_t(widths.size()), std::max<uint64_t>(nodes, 1),
                                                   prev.get(), next.get(), d, ctx),
                        cudaSuccess);
            });
          }
        }
      }
    }
  }
}

// Direct launches with the bodies, on geometries the launchers never use:
// blocks that are not a multiple of any pack width, blocks larger than the
// work, and 2-D or 3-D blocks, whose threads of equal x all compute the same
// index.
struct Geometry {
  dim3 grid;
  dim3 block;
};

const Geometry kGeometries[] = {
    {dim3(9), dim3(7)},    {dim3(6), dim3(12)},         {dim3(2), dim3(40)}, {dim3(1), dim3(1024)},
    {dim3(8), dim3(8, 2)}, {dim3(2, 2), dim3(4, 2, 2)}, {dim3(3), dim3(1)},
};

using Expectation = std::function<void(DeviceArray<M31>&, const std::function<void()>&)>;

template <int T>
void run_geometries(const Geometry& g, const poseidon2::Poseidon2Constants<M31>& c, const Expectation& expect) {
  using poseidon2::CompressAndInjectBlock;
  using poseidon2::Hash2dBlock;
  using poseidon2::HashManyBlock;
  const uint32_t n = 50;
  const auto input = device_array(random_elements(n * T, T));
  auto output = device_array(std::vector<M31>(n * T + 8));
  {
    SCOPED_TRACE("hash_many");
    expect(output, [&] {
      gpu::launch_kernel<HashManyBlock<M31, T>>(poseidon2::hash_many_kernel<M31, T>, g.grid, g.block, 0, nullptr,
                                                input.get(), output.get(), uint64_t(n), uint32_t(T), uint32_t(T), c);
    });
  }
  const auto set = device_matrix_set({3, T}, n, 7);
  {
    SCOPED_TRACE("hash_2d");
    expect(output, [&] {
      gpu::launch_kernel<Hash2dBlock<M31, T>>(poseidon2::hash_2d_kernel<M31, T>, g.grid, g.block, 0, nullptr,
                                              set.get(), output.get(), 2u, uint32_t(T > 2 ? T - 1 : 1), uint32_t(T),
                                              c);
    });
  }
  {
    SCOPED_TRACE("compress_and_inject");
    // n = 50 rows: a layer of 64 nodes, 14 of them padding.
    const auto prev = device_array(random_elements(2 * 64 * (T / 2), 3));
    expect(output, [&] {
      gpu::launch_kernel<CompressAndInjectBlock<M31, T>>(poseidon2::compress_and_inject_kernel<M31, T>, g.grid, g.block,
                                                         0, nullptr, set.get(), 2u, prev.get(), output.get(),
                                                         uint32_t(T), uint32_t(T / 2), c);
    });
  }
}

// Parameter sets of every kind a launcher tells apart, with random tables:
// each alpha and 4x4 block, the built-in schedule (fixed in the batch
// kernel), another schedule, and tables too long for a launch's parameters
// (the kernels over the record). Thread by thread the kernels run their
// table; the block bodies run the record.
TEST_F(BlockBodies, EveryKindOfParameterSetMatchesPerThread) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<uint32_t> canonical(0, M31::P - 1);
  for (uint32_t t : reference::kWidths) {
    const int32_t builtin = poseidon2_constants_m31::find_builtin_set(int(t))->internal_rounds;
    const int32_t too_long = poseidon2::RoundTable<M31>::kWords;
    const std::pair<int32_t, int32_t> schedules[] = {{8, builtin}, {4, 3}, {2, too_long}};
    for (uint32_t alpha : {3u, 5u, 7u, 11u}) {
      for (poseidon2::MdsType mds : {poseidon2::STANDARD_M4, poseidon2::CIRCULANT_M4}) {
        for (const auto& [full, partial] : schedules) {
          // The kernels over the record take alpha from the record at run
          // time: one alpha covers them, and their ~960 rounds per state are
          // most of this test's time (minutes in the sanitizer builds).
          const bool over_record = partial == too_long;
          if (over_record && alpha != 5) continue;
          std::vector<M31> rc(size_t(t) * full + partial), diag(t);
          for (M31& x : rc) x = M31::from_u32(canonical(rng));
          for (M31& x : diag) x = M31::from_u32(canonical(rng));
          const uint32_t rate = (t + 1) / 2;
          Hasher hasher(t, rate, alpha, partial, full, rc.data(), diag.data(), mds, poseidon2::STANDARD_DIFFUSION,
                        ctx);
          SCOPED_TRACE(testing::Message() << "width " << t << " alpha " << alpha << " mds " << mds << " rounds "
                                          << full << " + " << partial);
          const uint32_t n = over_record ? 17 : 129;
          const auto records = random_elements(size_t(n) * t, t + alpha);
          const auto input = device_array(records);
          auto output = device_array(std::vector<M31>(size_t(n) * t));
          expect_same_words(output, [&] {
            EXPECT_EQ(hasher.hash_many(input.get(), output.get(), n, t, t, {ctx, true, true, false}), cudaSuccess);
          });
          const poseidon2::Poseidon2Constants<M31> host{
              int32_t(t), int32_t(alpha), partial, full, rc.data(), diag.data(), mds, poseidon2::STANDARD_DIFFUSION};
          EXPECT_EQ(output.read(), reference::hash_many(records, n, t, t, host));
          const auto set = device_matrix_set({3, t + 2}, 40, t);
          auto leaves = device_array(std::vector<M31>(40 * size_t(t)));
          expect_same_words(leaves, [&] {
            EXPECT_EQ(hasher.hash_2d(set.get(), leaves.get(), 2, t, 40, ctx), cudaSuccess);
          });
          const uint32_t d = t / 2;
          const auto prev = device_array(random_elements(2 * 64 * d, t));
          auto next = device_array(std::vector<M31>(64 * d));
          expect_same_words(next, [&] {
            EXPECT_EQ(hasher.compress_and_inject(set.get(), 2, 64, prev.get(), next.get(), d, ctx), cudaSuccess);
          });
        }
      }
    }
  }
}

TEST_F(BlockBodies, AnyGeometryMatchesPerThread) {
  for (uint32_t t : {3u, 8u, 16u}) {
    const auto c = reference::builtin_record(t);
    for (const Geometry& g : kGeometries) {
      SCOPED_TRACE(testing::Message() << "width " << t << " grid " << g.grid.x << "x" << g.grid.y << " block "
                                      << g.block.x << "x" << g.block.y << "x" << g.block.z);
      poseidon2::with_width(t, [&](auto width) {
        run_geometries<decltype(width)::value>(
            g, c,
            [this](DeviceArray<M31>& out, const std::function<void()>& launch) { expect_same_words(out, launch); });
      });
    }
  }
}

// Thread indices are 32-bit: in a block that runs past 2^32 they wrap to 0.
// With the digests written over their own inputs, the wrapped threads hash
// records 0.. a second time, which shows they ran with the wrapped index.
// One worker, so the blocks run in order.
TEST_F(BlockBodies, IndicesWrapAt32BitsAsTheKernelsDo) {
  cpu_runtime::set_worker_count(1);
  constexpr int T = 8;
  const uint32_t n = 1000, block = 1000;
  const uint32_t blocks = uint32_t((uint64_t(1) << 32) / block + 1);  // the last block wraps at thread 296
  const uint32_t wrapped = uint32_t(uint64_t(blocks) * block - (uint64_t(1) << 32));
  const auto c = reference::builtin_record(T);
  const auto input = random_elements(n * T, 11);
  auto states = device_array(input);
  gpu::launch_kernel<poseidon2::HashManyBlock<M31, T>>(poseidon2::hash_many_kernel<M31, T>, dim3(blocks), dim3(block),
                                                       0, nullptr, states.get(), states.get(), uint64_t(n), uint32_t(T),
                                                       uint32_t(T), c);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  Words expected(n * T);
  for (uint32_t s = 0; s < n; ++s) {
    std::vector<M31> state(input.begin() + s * T, input.begin() + (s + 1) * T);
    reference::permute(state, c);
    if (s < wrapped) reference::permute(state, c);
    for (int i = 0; i < T; ++i) expected[s * T + i] = state[i].value();
  }
  EXPECT_EQ(states.words(), expected);
}

}  // namespace
