// The proof-of-work search: batches of candidates in ascending order through
// the grind kernel, until a batch holds a hit (its smallest is the smallest
// witness, whatever order the blocks ran in) or the search is cancelled.
// Each batch is sized from the latest rate measured to last about kBatchTime,
// so a cancel request is seen that often on one core, on every core or on a
// GPU alike; the first batch of a search takes the rate of the process's
// latest search (at most 8 times the expected 2^bits candidates, which a
// search overruns once in 3000), so a short search is one launch, and the
// first search of a process begins with a probe of a few milliseconds on one
// core.
// A batch ends soon after its smallest hit: the blocks take their candidates
// in ascending order across the device (GrindWords), and those above a hit
// stop at their next pack.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <string>
#include <type_traits>

#include "challenger/transcript.h"
#include "gpu-utils/error.h"
#include "gpu-utils/launch.h"
#include "gpu-utils/stream_buffer.h"
#include "poseidon2/kernels/grind.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/variants.h"
#include "poseidon2/kernels/width_dispatch.h"

namespace challenger {

namespace {

constexpr uint32_t kSmallestBatch = uint32_t(1) << 12;
constexpr uint32_t kProbe = uint32_t(1) << 16;
constexpr uint32_t kLargestBatch = uint32_t(1) << 26;
constexpr std::chrono::duration<double> kBatchTime = std::chrono::milliseconds(10);

// Candidates per second of the latest batch without a hit of any search in
// the process (one that ends at a hit stops early); 0 before the first.
std::atomic<double> latest_rate{0};

// candidates within [kSmallestBatch, kLargestBatch].
uint32_t clamped(double candidates) {
  if (candidates < kSmallestBatch) return kSmallestBatch;
  return candidates > kLargestBatch ? kLargestBatch : uint32_t(candidates);
}

// One batch, candidates first .. first + count - 1, through the kernel of
// the hasher's width (always kWidth here; every width has its instances, as
// every kernel of the library does) and the instance that serves its
// constants, with the hasher's round table among the parameters: like the
// batch kernel, the search has an instance with the whole schedule of the
// built-in set's rounds fixed, which Plonky3's set (the same rounds) takes.
void launch_batch(const M31 (&absorbed)[kWidth], uint32_t position, uint32_t mask, uint32_t first, uint32_t count,
                  poseidon2::GrindWords* words, const Permutation& permutation) {
  poseidon2::with_width(uint32_t(permutation.device.width), [&](auto width) {
    constexpr int T = decltype(width)::value;
    poseidon2::GrindJob<M31, T> job{};
    for (int k = 0; k < T && k < int(kWidth); ++k) job.state[k] = absorbed[k];
    job.position = position;
    job.output = kRate - 1;
    job.mask = mask;
    poseidon2::with_kernel_constants<M31, T, true>(permutation.device, permutation.table, [&](const auto& c) {
      using C = std::decay_t<decltype(c)>;
      gpu::launch_kernel<poseidon2::GrindBlock<M31, T>>(
          poseidon2::grind_kernel<M31, T, C>, dim3(poseidon2::blocks_for(count)), dim3(poseidon2::kThreadsPerBlock), 0,
          cudaStream_t(nullptr), job, first, count, words, c);
    });
  });
}

}  // namespace

cudaError_t Transcript::grind(uint32_t bits, const Cancel& cancel, std::optional<uint32_t>& witness) {
  witness.reset();
  if (bits == 0) {
    witness = 0;
    return cudaSuccess;
  }
  check_bits(bits, "grind");
  if (const cudaError_t failed = entry_check(M31_HERE)) return failed;

  // The state observing the witness would absorb, the witness lane left open:
  // after k buffered inputs the witness is input k + 1 (k + 1 <= 8, and at 8
  // this is the absorb observe runs), and the sample after it reads lane 7.
  M31 absorbed[kWidth];
  for (uint32_t k = 0; k < kWidth; ++k) absorbed[k] = k < inputs_ ? input_[k] : k < kRate ? M31::zero() : state_[k];
  absorbed[kRate] = absorbed[kRate] + M31::from_u32(inputs_ + 1);
  const uint32_t mask = (uint32_t(1) << bits) - 1;

  // The batch's words in device memory, released on every path out.
  cudaStream_t stream = nullptr;
  gpu::StreamBuffer buffer(stream);
  if (const cudaError_t failed = checked(cudaMallocAsync(&buffer.ptr, sizeof(poseidon2::GrindWords), stream),
                                         "cudaMallocAsync(&words, bytes, 0)", M31_HERE))
    return failed;
  auto* const words = static_cast<poseidon2::GrindWords*>(buffer.ptr);
  uint32_t hit = poseidon2::kNoWitness;
  const double known = latest_rate.load(std::memory_order_relaxed);
  uint32_t first = 0;
  uint32_t batch =
      clamped(std::min(known > 0 ? known * kBatchTime.count() : double(kProbe), std::ldexp(1.0, int(bits) + 3)));
  while (hit == poseidon2::kNoWitness && first < M31::P) {
    if (cancel()) return closing_check(M31_HERE);
    const uint32_t count = M31::P - first < batch ? M31::P - first : batch;
    const auto started = std::chrono::steady_clock::now();
    const poseidon2::GrindWords fresh{poseidon2::kNoWitness, 0};
    if (const cudaError_t failed =
            checked(cudaMemcpy(words, &fresh, sizeof(fresh), cudaMemcpyHostToDevice),
                    "cudaMemcpy(words, &fresh, bytes, cudaMemcpyHostToDevice)", M31_HERE))
      return failed;
    launch_batch(absorbed, inputs_, mask, first, count, words, *permutation_);
    if (const cudaError_t failed = launch_status(M31_HERE)) return failed;
    if (const cudaError_t failed = checked(cudaMemcpy(&hit, &words->found, sizeof(hit), cudaMemcpyDeviceToHost),
                                           "cudaMemcpy(&hit, &words->found, bytes, cudaMemcpyDeviceToHost)", M31_HERE))
      return failed;
    first += count;
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    if (hit != poseidon2::kNoWitness) break;
    const double rate = took.count() > 0 ? count / took.count() : double(kLargestBatch) / kBatchTime.count();
    latest_rate.store(rate, std::memory_order_relaxed);
    batch = clamped(rate * kBatchTime.count());
  }
  if (hit == poseidon2::kNoWitness) {
    const std::string message = "no witness below p gives a sample with " + std::to_string(bits) + " low zero bits";
    argument_error(message.c_str(), "grind", M31_HERE);
  }
  // Checked on a copy, so a disagreement between the search and the host
  // transcript (a fault of the library) leaves this transcript as it was.
  Transcript checked_copy = *this;
  if (!checked_copy.check_witness(bits, hit))
    argument_error("the search's witness fails check_witness", "grind", M31_HERE);
  *this = checked_copy;
  witness = hit;
  return closing_check(M31_HERE);
}

}  // namespace challenger
