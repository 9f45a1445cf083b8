// The grind kernel on the cpu device: its packed block body and the kernel
// itself run thread by thread (the code the GPU runs), over the record and as
// the fixed instance of the hasher's constants, all find the smallest
// hit of a batch, the one a scalar scan finds, for witness lanes across the
// rate, batches that start past 0 and end inside a pack, odd geometries,
// both 4x4 blocks, and a tested lane other than the transcript's.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <type_traits>
#include <vector>

#include "cpu_runtime/launch.h"
#include "gpu-utils/launch.h"
#include "poseidon2/kernels/grind.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/poseidon2.h"
#include "support/device_array.h"
#include "support/runtime_fixture.h"

using m31::M31;

namespace {

constexpr int T = 16;
using Job = poseidon2::GrindJob<M31, T>;

class GrindKernel : public CleanRuntime {
 protected:
  void TearDown() override {
    cpu_runtime::set_per_thread_execution(false);
    CleanRuntime::TearDown();
  }
};

// The smallest candidate of [first, first + count) whose permuted lane
// `output` has its masked bits zero, or kNoWitness.
uint32_t scan(const Job& job, uint32_t first, uint32_t count, const poseidon2::Poseidon2Constants<M31>& c) {
  for (uint32_t w = first; w < first + count; ++w) {
    M31 state[T];
    for (int i = 0; i < T; ++i) state[i] = job.state[i];
    state[job.position] = M31::from_u32(w);
    poseidon2::permute<M31, T>(state, c);
    if ((state[job.output].value() & job.mask) == 0) return w;
  }
  return poseidon2::kNoWitness;
}

TEST_F(GrindKernel, BlockBodyAndThreadsFindTheSmallestHit) {
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  const poseidon2::Poseidon2<M31> circulant(T, 8, poseidon2::CIRCULANT_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const poseidon2::Poseidon2<M31> standard(T, 8, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  std::mt19937 rng(25);
  const struct {
    uint32_t position, output, bits, first, count;
    dim3 block;
    const poseidon2::Poseidon2<M31>& hasher;
  } cases[] = {
      {0, 7, 6, 0, 3000, dim3(256), circulant},
      {3, 7, 8, 1000003, 2500, dim3(64), circulant},
      {7, 7, 10, 77, 4097, dim3(100), circulant},
      {5, 7, 4, 2147483647u - 500, 500, dim3(33), circulant},
      {2, 7, 7, 12, 1000, dim3(16, 2), circulant},
      {1, 7, 12, 0, 50, dim3(256), circulant},
      {4, 7, 8, 5, 3000, dim3(128), standard},
      {6, 3, 8, 9, 3000, dim3(128), circulant},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE("position " + std::to_string(k.position) + ", output " + std::to_string(k.output) + ", bits " +
                 std::to_string(k.bits));
    const poseidon2::Poseidon2<M31>& hasher = k.hasher;
    Job job{};
    for (M31& lane : job.state) lane = M31::from_u32(rng() % M31::P);
    job.position = k.position;
    job.output = k.output;
    job.mask = (uint32_t(1) << k.bits) - 1;
    const uint32_t expected = scan(job, k.first, k.count, hasher.constants);
    for (bool per_thread : {true, false}) {
      // The instance over the record, and the fixed one the launcher picks.
      for (const poseidon2::RoundTable<M31>* table : {static_cast<const poseidon2::RoundTable<M31>*>(nullptr),
                                                      hasher.round_table()}) {
        SCOPED_TRACE(std::string(per_thread ? "thread by thread" : "block bodies") +
                     (table != nullptr ? ", fixed instance" : ", record"));
        cpu_runtime::set_per_thread_execution(per_thread);
        DeviceArray<poseidon2::GrindWords> words(std::vector<poseidon2::GrindWords>{{poseidon2::kNoWitness, 0}});
        const uint32_t blocks = (k.count + k.block.x - 1) / k.block.x;
        poseidon2::with_kernel_constants<M31, T, true>(hasher.constants, table, [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          gpu::launch_kernel<poseidon2::GrindBlock<M31, T>>(poseidon2::grind_kernel<M31, T, C>, dim3(blocks), k.block,
                                                            0, cudaStream_t(nullptr), job, k.first, k.count,
                                                            words.get(), c);
        });
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(words.read()[0].found, expected);
      }
    }
  }
}

}  // namespace
