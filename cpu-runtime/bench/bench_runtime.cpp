// Costs of the cpu runtime: one empty launch plus stream synchronisation, the
// per-block cost of spreading a launch over the pool, how a compute-bound
// launch scales from one worker to all of them, and the staging cycle of a
// batch from host memory (allocate, copy in, free, on a stream).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cpu_runtime/launch.h"
#include "cpu_runtime/runtime.h"

namespace {

void empty_kernel() {}

// A dependent chain of multiply-xorshift steps per GPU thread: pure ALU work,
// nothing for the memory system to hide.
constexpr uint32_t kMixRounds = 128;
void mix_kernel(uint32_t* out, uint32_t rounds) {
  const uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
  uint32_t x = i;
  for (uint32_t r = 0; r < rounds; ++r) {
    x = x * 0x9E3779B1u + r;
    x ^= x >> 15;
  }
  out[i] = x;
}

constexpr uint32_t kThreadsPerBlock = 32;
constexpr uint32_t kMixThreads = 1u << 20;
constexpr uint32_t kManyBlocks = 1u << 15;

unsigned all_workers() { return std::max(1u, std::thread::hardware_concurrency()); }

// 1, 2, 4, ... workers and all of them.
std::vector<unsigned> worker_counts() {
  std::vector<unsigned> counts;
  for (unsigned n = 1; n < all_workers(); n *= 2) counts.push_back(n);
  counts.push_back(all_workers());
  return counts;
}

void check(cudaError_t e, benchmark::State& state) {
  if (e != cudaSuccess) state.SkipWithError(cudaGetErrorString(e));
}

// Launch of one empty block, then a wait for it: the latency a caller pays
// for a tiny kernel. Argument 0 uses the default stream, 1 a created stream.
void BM_LaunchRoundTrip(benchmark::State& state) {
  cudaStream_t stream = nullptr;
  if (state.range(0) == 1) check(cudaStreamCreate(&stream), state);
  for (auto _ : state) {
    cpu_runtime::launch(empty_kernel, dim3(1), dim3(1), 0, stream);
    check(cudaStreamSynchronize(stream), state);
  }
  if (stream) cudaStreamDestroy(stream);
}
BENCHMARK(BM_LaunchRoundTrip)->ArgName("created_stream")->Arg(0)->Arg(1)->UseRealTime();

// 2^15 empty blocks of 32 threads: what handing out blocks costs.
void BM_EmptyBlocks(benchmark::State& state) {
  cpu_runtime::set_worker_count(static_cast<unsigned>(state.range(0)));
  for (auto _ : state) {
    cpu_runtime::launch(empty_kernel, dim3(kManyBlocks), dim3(kThreadsPerBlock), 0, nullptr);
    check(cudaStreamSynchronize(nullptr), state);
  }
  state.counters["ns_per_block"] = benchmark::Counter(static_cast<double>(state.iterations()) * kManyBlocks,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  cpu_runtime::set_worker_count(0);
}

// 2^20 compute-bound GPU threads in blocks of 32, with 1 worker or all.
void BM_ComputeKernel(benchmark::State& state) {
  cpu_runtime::set_worker_count(static_cast<unsigned>(state.range(0)));
  uint32_t* out = nullptr;
  check(cudaMalloc(&out, kMixThreads * sizeof(uint32_t)), state);
  for (auto _ : state) {
    cpu_runtime::launch(mix_kernel, dim3(kMixThreads / kThreadsPerBlock), dim3(kThreadsPerBlock), 0, nullptr, out,
                        kMixRounds);
    check(cudaStreamSynchronize(nullptr), state);
  }
  state.counters["gpu_threads_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kMixThreads, benchmark::Counter::kIsRate);
  cudaFree(out);
  cpu_runtime::set_worker_count(0);
}

double fastest(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void worker_args(benchmark::internal::Benchmark* b) {
  b->ComputeStatistics("min", fastest)->ArgName("workers");
  for (unsigned n : worker_counts()) b->Arg(n);
}
// cudaMallocAsync of 64 MiB, a copy into it from host memory, cudaFreeAsync
// and a stream synchronisation: what staging a large batch costs, with the
// released block coming back from the cache and the copy spread over the pool.
constexpr size_t kStagingBytes = size_t{64} << 20;
void BM_StagingCycle(benchmark::State& state) {
  cpu_runtime::set_worker_count(static_cast<unsigned>(state.range(0)));
  std::vector<unsigned char> host(kStagingBytes, 0x5a);
  cudaStream_t stream = nullptr;
  check(cudaStreamCreate(&stream), state);
  for (auto _ : state) {
    void* block = nullptr;
    check(cudaMallocAsync(&block, kStagingBytes, stream), state);
    check(cudaMemcpyAsync(block, host.data(), kStagingBytes, cudaMemcpyHostToDevice, stream), state);
    check(cudaFreeAsync(block, stream), state);
    check(cudaStreamSynchronize(stream), state);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kStagingBytes));
  cudaStreamDestroy(stream);
  cpu_runtime::set_worker_count(0);
}

BENCHMARK(BM_EmptyBlocks)->Apply(worker_args)->UseRealTime();
BENCHMARK(BM_ComputeKernel)->Apply(worker_args)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StagingCycle)->Apply(worker_args)->UseRealTime()->Unit(benchmark::kMillisecond);

// Prints as usual and remembers the time per iteration of each run, so the
// speed-up of n workers over one can be reported at the end.
class SpeedupReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    // With repetitions the fastest one counts: it is the least disturbed.
    for (const Run& run : runs) {
      const bool single = run.run_type == Run::RT_Iteration;
      const bool fastest = run.run_type == Run::RT_Aggregate && run.aggregate_name == "min";
      if (!(single || fastest) || run.iterations == 0) continue;
      const double t = run.GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(run.time_unit);
      const std::string name = run.run_name.str();
      auto [it, inserted] = seconds_.emplace(name, t);
      if (!inserted) it->second = std::min(it->second, t);
    }
  }

  void print_speedup(const std::string& base) const {
    auto time_of = [&](unsigned workers) {
      auto it = seconds_.find(base + "/workers:" + std::to_string(workers) + "/real_time");
      return it == seconds_.end() ? 0.0 : it->second;
    };
    const double one = time_of(1);
    if (one <= 0) return;
    for (unsigned n : worker_counts()) {
      const double t = time_of(n);
      if (n > 1 && t > 0)
        std::printf("%s: %2u workers are %5.2fx as fast as 1 (%.3f ms vs %.3f ms)\n", base.c_str(), n, one / t, t * 1e3,
                    one * 1e3);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  SpeedupReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_speedup("BM_ComputeKernel");
  reporter.print_speedup("BM_EmptyBlocks");
  reporter.print_speedup("BM_StagingCycle");
  benchmark::Shutdown();
  return 0;
}
