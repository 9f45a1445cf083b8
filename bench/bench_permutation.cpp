// One scalar Poseidon2 permutation on the host with the built-in sets of
// widths 8, 16 and 24; each iteration is one permutation, so the reported
// time is nanoseconds per permutation.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>

#include "fields/m31.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/permutation.h"

namespace {

using m31::M31;

template <int T>
void BM_permute(benchmark::State& st, poseidon2::MdsType mds) {
  const poseidon2::Poseidon2Constants<M31> c = poseidon2_constants_m31::builtin_record(T, mds);
  M31 state[T];
  for (int i = 0; i < T; ++i) state[i] = M31::from_u32(uint32_t(i));
  for (auto _ : st) {
    // Each permutation feeds the next, so none can be hoisted or skipped.
    poseidon2::permute(state, c);
    benchmark::DoNotOptimize(state);
  }
  st.SetItemsProcessed(st.iterations());
}

const bool registered = [] {
  benchmark::RegisterBenchmark("BM_permute/width8", BM_permute<8>, poseidon2::STANDARD_M4);
  benchmark::RegisterBenchmark("BM_permute/width16", BM_permute<16>, poseidon2::STANDARD_M4);
  benchmark::RegisterBenchmark("BM_permute/width16_circulant", BM_permute<16>, poseidon2::CIRCULANT_M4);
  benchmark::RegisterBenchmark("BM_permute/width24", BM_permute<24>, poseidon2::STANDARD_M4);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
