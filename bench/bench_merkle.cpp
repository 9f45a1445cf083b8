// Merkle commitments on the cpu device: commit plus the wait for the root,
// over matrices already on the device, in rows per second (rows of all
// matrices). One 2^20 x 16 matrix, the mixed set 2^20 x 8, 2^18 x 32 and
// 2^16 x 64, and the 2^16 x 16 matrix that Plonky3's `p3-mmcs time`
// commits, each on all cores and on one (cpu_runtime::set_worker_count(1));
// both layouts, with the permutation Plonky3 uses (the built-in width-16
// round constants, its internal diagonal -2 followed by powers of two, the
// circulant 4x4 block), rate 8 and digests of 8, so that the comparison with
// Plonky3 runs the same permutations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_runtime/launch.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/runtime.h"
#include "merkle/tree.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/poseidon2.h"

namespace {

using m31::M31;
using merkle::MatrixShape;

struct Setup {
  const char* name;
  std::vector<MatrixShape> shapes;
  merkle::Layout layout;
  unsigned workers;  // 0: one per hardware thread
};

// Plonky3's width-16 internal diagonal (tests/vectors/external_m31_w16.json).
constexpr uint32_t kDiagonal[16] = {M31::P - 2, 1,   2,    4,    8,    16,    32,    64,
                                    128,        256, 1024, 4096, 8192, 16384, 32768, 65536};

void BM_commit(benchmark::State& st, const Setup& s) {
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  namespace t16 = poseidon2_constants_m31::t16;
  M31 diagonal[16];
  for (int i = 0; i < 16; ++i) diagonal[i] = M31::from_u32(kDiagonal[i]);
  poseidon2::Poseidon2<M31> hasher(16, 8, t16::alpha, t16::internal_rounds, poseidon2::EXTERNAL_ROUNDS_DEFAULT,
                                   t16::round_constants, diagonal, poseidon2::CIRCULANT_M4,
                                   poseidon2::STANDARD_DIFFUSION, ctx);
  std::vector<matrix::Matrix<M31>> matrices;
  uint64_t rows = 0;
  for (const MatrixShape& shape : s.shapes) {
    std::vector<M31> values(shape.width * shape.height);
    for (uint64_t i = 0; i < values.size(); ++i) values[i] = M31::from_u32(uint32_t((i * 7919 + rows) % M31::P));
    M31* d = nullptr;
    cudaMalloc(&d, values.size() * sizeof(M31));
    cudaMemcpy(d, values.data(), values.size() * sizeof(M31), cudaMemcpyHostToDevice);
    matrices.push_back({d, shape.width, shape.height});
    rows += shape.height;
  }

  cpu_runtime::set_worker_count(s.workers);
  {
    merkle::Tree tree(hasher, s.layout);
    for (auto _ : st) {
      if (tree.commit(matrices, ctx) != cudaSuccess) {
        st.SkipWithError("commit failed");
        break;
      }
      benchmark::DoNotOptimize(tree.root());
    }
  }
  cpu_runtime::set_worker_count(0);
  st.counters["rows"] = benchmark::Counter(double(rows), benchmark::Counter::kIsIterationInvariantRate);
  for (const matrix::Matrix<M31>& m : matrices) cudaFree(m.values);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  const std::vector<std::pair<const char*, std::vector<MatrixShape>>> sets = {
      {"2^16x16", {{16, uint64_t(1) << 16}}},
      {"2^20x16", {{16, uint64_t(1) << 20}}},
      {"mixed", {{8, uint64_t(1) << 20}, {32, uint64_t(1) << 18}, {64, uint64_t(1) << 16}}},
  };
  static std::vector<Setup> setups;
  for (const auto& [name, shapes] : sets)
    for (merkle::Layout layout : {merkle::Layout::plonky3, merkle::Layout::native})
      for (unsigned workers : {1u, 0u}) setups.push_back({name, shapes, layout, workers});
  for (const Setup& s : setups) {
    const std::string name = std::string("commit/") + s.name +
                             (s.layout == merkle::Layout::plonky3 ? "/plonky3" : "/native") +
                             (s.workers == 1 ? "/one_core" : "/all_cores");
    // A warm-up commit first: the first one also faults in the fresh layer pages.
    benchmark::RegisterBenchmark(name.c_str(), BM_commit, s)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->MinWarmUpTime(0.5);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
