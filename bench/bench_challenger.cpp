// The transcript with Plonky3's width-16 parameter set, through the public
// C++ API:
//   step           observe 8 elements and sample 8 (one permutation), ns per step;
//   permute        one scalar permutation of the same set, the step's floor;
//   permute_packed one state through each SIMD path's packed permutation
//                  (cpu backend), which is slower than the scalar one;
//   grind/bits:B   grind(B) from a new 5-element prefix per iteration; the
//                  "candidates" counter is candidates per second, counting
//                  witness + 1 per grind (the candidates below the smallest
//                  witness, which any search for it must reject).
// One core or all is the process's CPU affinity (taskset), which sets the cpu
// device's worker count; bench/challenger_vs_plonky3.sh runs it beside the peer.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <m31_poseidon2/challenger.hpp>
#include <m31_poseidon2/hasher.hpp>

#include "fields/m31.h"
#include "poseidon2/permutation.h"
#ifndef M31_BACKEND_CUDA
#include "poseidon2/cpu/simd_paths.h"
#endif
#include "support/device.h"
#include "support/json.h"

namespace {

std::vector<uint32_t> words(const json::Value& array) {
  std::vector<uint32_t> w;
  for (const json::Value& v : array.items) w.push_back(uint32_t(v.number));
  return w;
}

struct Plonky3Set {
  json::Value set = json::read_file(M31_BENCH_VECTORS "/external_m31_w16.json");
  std::vector<uint32_t> rc = words(set["round_constants"]), diag = words(set["internal_matrix_diag"]);

  m31p2::Poseidon2 hasher() const {
    return m31p2::Poseidon2(16, 8, uint32_t(set["alpha"].number), uint32_t(set["internal_rounds"].number),
                            uint32_t(set["external_rounds"].number), rc.data(), diag.data(),
                            m31p2::MdsType(set["mds_type"].number), m31p2::DiffusionStrategy(set["diffusion"].number));
  }
};

const Plonky3Set& plonky3() {
  static const Plonky3Set s;
  return s;
}

// False, with the row marked skipped, where no kernel can run (the
// transcript's hasher needs a device for its constants).
bool device_here(benchmark::State& st) {
  const std::string no_device = no_device_reason();
  if (!no_device.empty()) st.SkipWithError(("no device to run kernels on (" + no_device + ")").c_str());
  return no_device.empty();
}

void BM_step(benchmark::State& st) {
  if (!device_here(st)) return;
  const m31p2::Poseidon2 hasher = plonky3().hasher();
  m31p2::Challenger c(hasher);
  uint32_t block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  for (auto _ : st) {
    c.observe(block, 8);
    // The samples feed the next observe, so no step can be skipped.
    for (uint32_t& v : block) v = c.sample();
  }
  benchmark::DoNotOptimize(block);
  st.SetItemsProcessed(st.iterations());
}

poseidon2::Poseidon2Constants<m31::M31> plonky3_record() {
  using m31::M31;
  const Plonky3Set& s = plonky3();
  poseidon2::Poseidon2Constants<M31> c{};
  c.width = 16;
  c.alpha = int32_t(s.set["alpha"].number);
  c.internal_rounds = int32_t(s.set["internal_rounds"].number);
  c.external_rounds = int32_t(s.set["external_rounds"].number);
  c.round_constants = reinterpret_cast<M31*>(const_cast<uint32_t*>(s.rc.data()));
  c.internal_matrix_diag = reinterpret_cast<M31*>(const_cast<uint32_t*>(s.diag.data()));
  c.mds_type = poseidon2::MdsType(s.set["mds_type"].number);
  c.diffusion = poseidon2::DiffusionStrategy(s.set["diffusion"].number);
  return c;
}

void BM_permute(benchmark::State& st) {
  using m31::M31;
  const poseidon2::Poseidon2Constants<M31> c = plonky3_record();
  M31 state[16];
  for (int i = 0; i < 16; ++i) state[i] = M31::from_u32(uint32_t(i));
  for (auto _ : st) {
    poseidon2::permute(state, c);
    benchmark::DoNotOptimize(state);
  }
  st.SetItemsProcessed(st.iterations());
}

#ifndef M31_BACKEND_CUDA
// One state through a SIMD path's packed permutation, the other lanes idle
// (cpu backend only: the cuda backend has no SIMD paths).
void BM_permute_packed(benchmark::State& st, poseidon2::simd::Path path) {
  const poseidon2::simd::Bodies* bodies = poseidon2::simd::bodies_for(path);
  if (bodies == nullptr) {
    st.SkipWithError("the path is not available here");
    return;
  }
  const poseidon2::Poseidon2Constants<m31::M31> c = plonky3_record();
  uint32_t state[16];
  for (uint32_t i = 0; i < 16; ++i) state[i] = i;
  for (auto _ : st) {
    bodies->permute[poseidon2::width_index(16)](state, 1, c);
    benchmark::DoNotOptimize(state);
  }
  st.SetItemsProcessed(st.iterations());
}
#endif

void BM_grind(benchmark::State& st) {
  if (!device_here(st)) return;
  const uint32_t bits = uint32_t(st.range(0));
  const m31p2::Poseidon2 hasher = plonky3().hasher();
  uint64_t candidates = 0;
  uint32_t run = 0;
  for (auto _ : st) {
    st.PauseTiming();
    m31p2::Challenger c(hasher);
    for (uint32_t k = 0; k < 5; ++k) c.observe((1000003u * run + 7919u * k + 1) % 2147483647u);
    ++run;
    st.ResumeTiming();
    candidates += uint64_t(c.grind(bits)) + 1;
  }
  st.counters["candidates"] = benchmark::Counter(double(candidates), benchmark::Counter::kIsRate);
}

const bool registered = [] {
  benchmark::RegisterBenchmark("challenger/step", BM_step);
  benchmark::RegisterBenchmark("challenger/permute", BM_permute);
#ifndef M31_BACKEND_CUDA
  for (int p = 0; p < poseidon2::simd::kPaths; ++p)
    benchmark::RegisterBenchmark((std::string("challenger/permute_packed/") + poseidon2::simd::path_names[p]).c_str(),
                                 BM_permute_packed, poseidon2::simd::Path(p));
#endif
  benchmark::RegisterBenchmark("challenger/grind", BM_grind)->ArgName("bits")->Arg(16)->Arg(20)->Arg(24)
      ->UseRealTime()->Unit(benchmark::kMillisecond);
  return true;
}();

}  // namespace

BENCHMARK_MAIN();
