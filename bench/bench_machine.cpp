// What the machine itself allows, without the runtime: the same work on 1 and
// on 15 threads, each pinned to its own CPU of the affinity mask (run under
// taskset -c with 15 CPUs). The ratio of a row's two rates is the most any
// all-core figure can scale by on this machine:
//   alu        a core-bound loop of independent integer multiplies and adds
//              in registers (no memory);
//   permute    the library's packed width-16 permutation on the SIMD path
//              chosen at run time, on a state that stays in L1;
//   stream     each thread reads its slice of 2^20 records of 16 words and
//              writes one word per record: the traffic of hash_many 2^20
//              16 -> 1, without the hashing ("states" per second; the bytes
//              moved are 68 per state).
// "items_per_second" (alu: 64-bit operations, permute and stream: states) is
// over all threads.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <cstdint>
#include <vector>

#include "poseidon2/builtin_sets.h"
#include "poseidon2/cpu/simd_paths.h"
#include "poseidon2/widths.h"

namespace {

// Pins the calling benchmark thread to the thread_index-th CPU it may run on,
// and restores its mask on destruction (the thread may serve another row).
class Pinned {
 public:
  explicit Pinned(int thread_index) {
    pthread_getaffinity_np(pthread_self(), sizeof(saved_), &saved_);
    int seen = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (!CPU_ISSET(cpu, &saved_)) continue;
      if (seen++ != thread_index) continue;
      cpu_set_t one;
      CPU_ZERO(&one);
      CPU_SET(cpu, &one);
      pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
      break;
    }
  }
  ~Pinned() { pthread_setaffinity_np(pthread_self(), sizeof(saved_), &saved_); }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;

 private:
  cpu_set_t saved_;
};

// Eight independent multiply-add chains: the multiplier's throughput, not its
// latency, bounds the loop.
void BM_alu(benchmark::State& st) {
  Pinned pin(st.thread_index());
  uint64_t a[8];
  for (int i = 0; i < 8; ++i) a[i] = uint64_t(i) * 0x9E3779B97F4A7C15u + 1;
  constexpr int kSteps = 1024;
  for (auto _ : st) {
    for (int s = 0; s < kSteps; ++s)
      for (uint64_t& x : a) {
        x = x * 0x5851F42D4C957F2Du + 0x14057B7EF767814Fu;
        benchmark::DoNotOptimize(x);
      }
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * kSteps * 8 * 2);
}

void BM_permute(benchmark::State& st) {
  Pinned pin(st.thread_index());
  const poseidon2::simd::Bodies& path = poseidon2::simd::bodies();
  const poseidon2::Poseidon2Constants<m31::M31> c = poseidon2_constants_m31::builtin_record(16);
  std::vector<uint32_t> states(size_t(16) * path.packed_width);
  for (size_t i = 0; i < states.size(); ++i) states[i] = uint32_t(i);
  for (auto _ : st) {
    path.permute[poseidon2::width_index(16)](states.data(), uint64_t(path.packed_width), c);
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * path.packed_width);
  st.SetLabel(poseidon2::simd::path_name(path.path));
}

constexpr uint64_t kRecords = uint64_t(1) << 20;
constexpr int kWords = 16;

void BM_stream(benchmark::State& st) {
  // One buffer for all threads, filled once (by thread 0, before the others
  // start timing: the benchmark library starts every thread's loop together).
  static std::vector<uint32_t> input(kRecords * kWords, 1);
  static std::vector<uint32_t> output(kRecords);
  Pinned pin(st.thread_index());
  const uint64_t first = kRecords * uint64_t(st.thread_index()) / uint64_t(st.threads());
  const uint64_t end = kRecords * uint64_t(st.thread_index() + 1) / uint64_t(st.threads());
  for (auto _ : st) {
    for (uint64_t r = first; r < end; ++r) {
      const uint32_t* in = &input[r * kWords];
      uint32_t sum = 0;
      for (int w = 0; w < kWords; ++w) sum += in[w];
      output[r] = sum;
    }
    benchmark::ClobberMemory();
  }
  st.SetItemsProcessed(int64_t(st.iterations()) * int64_t(end - first));
}

}  // namespace

BENCHMARK(BM_alu)->Name("alu")->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_permute)->Name("permute/T16")->Threads(1)->Threads(15)->UseRealTime();
BENCHMARK(BM_stream)->Name("stream/2^20x16")->Threads(1)->Threads(15)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
