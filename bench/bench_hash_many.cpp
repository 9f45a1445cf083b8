// hash_many throughput on the cpu device: 2^16 and 2^20 states of widths 8,
// 16 and 24 (input_len = width, output_len 1, the built-in sets), on all
// cores and on one (cpu_runtime::set_worker_count(1)), with the block bodies
// and with the kernels run thread by thread. The "states" counter is states
// per second. Rows marked host stage the batch from and to host buffers as a
// caller does; rows marked device hash buffers already on the device, so the
// two differ by the staging copies. The small rows (1 and 16 states, in
// microseconds) show the fixed cost of a call: run them under taskset -c 0
// and on many CPUs. The plonky3 rows run width 16 with a set of the shape of
// Plonky3's (the built-in round constants, its internal diagonal,
// CIRCULANT_M4), the parameters the peer's permutation has: the rows to set
// against it, and against bench_packed_permutation's path_shift_diagonal/T16
// on the same core. The plonky3_digest8 rows hash into 8-element digests
// (Plonky3's leaf hash), the others into one element as above.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cpu_runtime/launch.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/m31_parameters.h"
#include "poseidon2/poseidon2.h"

namespace {

using m31::M31;

struct Setup {
  uint32_t width;
  int log2_states;
  unsigned workers;  // 0: one per hardware thread
  bool per_thread;
  bool device_buffers;
  bool plonky3_set = false;
  uint32_t output_len = 1;
};

// Plonky3's width-16 internal diagonal (tests/vectors/external_m31_w16.json).
constexpr uint32_t kDiagonal[16] = {M31::P - 2, 1,   2,    4,    8,    16,    32,    64,
                                    128,        256, 1024, 4096, 8192, 16384, 32768, 65536};

poseidon2::Poseidon2<M31> make_hasher(const Setup& s, device_context::DeviceContext& ctx) {
  if (!s.plonky3_set)
    return poseidon2::Poseidon2<M31>(s.width, s.width, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  namespace t16 = poseidon2_constants_m31::t16;
  M31 diagonal[16];
  for (int i = 0; i < 16; ++i) diagonal[i] = M31::from_u32(kDiagonal[i]);
  return poseidon2::Poseidon2<M31>(16, 8, t16::alpha, t16::internal_rounds, poseidon2::EXTERNAL_ROUNDS_DEFAULT,
                                   t16::round_constants, diagonal, poseidon2::CIRCULANT_M4,
                                   poseidon2::STANDARD_DIFFUSION, ctx);
}

void BM_hash_many(benchmark::State& st, Setup s) {
  const uint32_t n = uint32_t(1) << s.log2_states;
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  const poseidon2::Poseidon2<M31> hasher = make_hasher(s, ctx);
  const uint32_t output_len = s.output_len;
  std::vector<M31> input(uint64_t(n) * s.width);
  for (uint64_t i = 0; i < input.size(); ++i) input[i] = M31::from_u32(uint32_t(i % M31::P));
  std::vector<M31> output(uint64_t(n) * output_len);

  hash::SpongeConfig cfg = hash::default_sponge_config(ctx);
  const M31* in = input.data();
  M31* out = output.data();
  M31* d_in = nullptr;
  M31* d_out = nullptr;
  if (s.device_buffers) {
    cudaMalloc(&d_in, input.size() * sizeof(M31));
    cudaMalloc(&d_out, output.size() * sizeof(M31));
    cudaMemcpy(d_in, input.data(), input.size() * sizeof(M31), cudaMemcpyHostToDevice);
    cfg.inputs_on_device = cfg.outputs_on_device = true;
    in = d_in;
    out = d_out;
  }

  cpu_runtime::set_worker_count(s.workers);
  cpu_runtime::set_per_thread_execution(s.per_thread);
  for (auto _ : st) {
    if (hasher.hash_many(in, out, n, s.width, output_len, cfg) != cudaSuccess) {
      st.SkipWithError("hash_many failed");
      break;
    }
  }
  cpu_runtime::set_per_thread_execution(false);
  cpu_runtime::set_worker_count(0);
  st.counters["states"] = benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate);

  cudaFree(d_in);
  cudaFree(d_out);
}

void register_setup(const Setup& s) {
  const std::string family = std::string(s.plonky3_set ? "hash_many/plonky3" : "hash_many") +
                             (s.output_len == 1 ? "" : "_digest" + std::to_string(s.output_len));
  const std::string name = family + "/T" + std::to_string(s.width) + "/n2^" + std::to_string(s.log2_states) +
                           (s.workers == 1 ? "/one_core" : "/all_cores") + (s.per_thread ? "/per_thread" : "/block") +
                           (s.device_buffers ? "/device" : "/host");
  benchmark::RegisterBenchmark(name.c_str(), BM_hash_many, s)
      ->Unit(s.log2_states < 10 ? benchmark::kMicrosecond : benchmark::kMillisecond)
      ->UseRealTime();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Plonky3's set: the rows that meet the peer, then its leaf-hash shape.
  for (int log2_states : {16, 20})
    for (unsigned workers : {0u, 1u})
      for (bool device_buffers : {false, true}) register_setup({16, log2_states, workers, false, device_buffers, true});
  for (bool device_buffers : {false, true}) register_setup({16, 16, 1, false, device_buffers, true, 8});
  // Rows of one width and size side by side: block and per-thread paths, all
  // cores and one, so each ratio comes from one run.
  for (uint32_t width : {16u, 8u, 24u})
    for (int log2_states : {16, 20})
      for (unsigned workers : {0u, 1u}) {
        for (bool per_thread : {false, true}) register_setup({width, log2_states, workers, per_thread, false});
        if (width == 16) register_setup({width, log2_states, workers, false, true});
      }
  // Small calls: the default worker count, which follows the affinity mask.
  for (int log2_states : {0, 4})
    for (bool device_buffers : {false, true}) register_setup({16, log2_states, 0, false, device_buffers});
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
