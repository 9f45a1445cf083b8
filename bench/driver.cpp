// The benchmark driver: a width-16 hasher from the built-in parameters hashes
// a block of counting inputs once untimed, then repeatedly under the clock.
#include "driver.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/error.h"
#include "hash/hash.h"
#include "poseidon2/poseidon2.h"

namespace bench {
namespace {

using m31::M31;
// Monotonic: an adjustment of the system clock cannot make an interval negative.
using Clock = std::chrono::steady_clock;

// Digests of the 1024-state batch (element i = i, 16 elements in, 1 out),
// generated at build time from tests/vectors/bench_1024.txt.
constexpr uint32_t REFERENCE_DIGESTS[] = {
#include "bench_1024_digests.inc"
};
constexpr uint32_t REFERENCE_STATES = 1024;
static_assert(std::size(REFERENCE_DIGESTS) == REFERENCE_STATES, "one reference digest per state");

constexpr uint32_t WIDTH = 16;
constexpr int DEFAULT_LOG_STATES = 10;
constexpr int DEFAULT_LOG_ITERATIONS = 5;
constexpr int MAX_LOG_STATES = 26;  // keeps 16 * 2^k elements below 2^31
constexpr int MAX_LOG_ITERATIONS = 30;

// A whole decimal number in [0, max], written with digits only. A typo (no
// digits, a sign, a blank, trailing text such as "3.5" or "0x10") would
// otherwise run a different benchmark than asked.
const char* read_log2(const char* text, int max, int* out) {
  if (*text == '\0') return "is not a decimal number";
  for (const char* c = text; *c != '\0'; ++c)
    if (*c < '0' || *c > '9') return "is not a decimal number";
  errno = 0;
  const unsigned long long value = std::strtoull(text, nullptr, 10);
  if (errno == ERANGE || value > static_cast<unsigned long long>(max)) return "is out of range";
  *out = int(value);
  return nullptr;
}

void print_usage(std::ostream& out) {
  out << "usage: test_m31 [k] [m] with 2^k states per batch"
      << " (0 <= k <= " << MAX_LOG_STATES << ", default " << DEFAULT_LOG_STATES
      << ") and 2^m timed batches (0 <= m <= " << MAX_LOG_ITERATIONS << ", default " << DEFAULT_LOG_ITERATIONS
      << "); a batch needs about 2 * 2^k * 64 bytes of memory (host buffers and their device copies, both host"
      << " memory on the cpu backend: 9 GB at k = 26)" << std::endl;
}

// One line: what is wrong, then the usage.
int usage(const std::string& problem) {
  std::cerr << "test_m31: " << problem << "; ";
  print_usage(std::cerr);
  return EXIT_USAGE;
}

float elapsed_ms(Clock::time_point from, Clock::time_point to) {
  return float(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e6f;
}

struct FreeHost {
  void operator()(M31* p) const { std::free(p); }
};
using HostBuffer = std::unique_ptr<M31[], FreeHost>;

HostBuffer allocate(size_t elements, const char* what) {
  HostBuffer buffer(static_cast<M31*>(std::malloc(elements * sizeof(M31))));
  if (!buffer) {
    std::cerr << "test_m31: cannot allocate " << elements * sizeof(M31) << " bytes for the " << what << std::endl;
  }
  return buffer;
}

// The batch's own report is already on the error stream, and the failure
// stays pending in the runtime; clearing it lets the hasher's teardown
// release its constants instead of stopping at that failure.
int batch_failed(cudaError_t status, const char* which) {
  (void)cudaGetLastError();
  std::cerr << "test_m31: the " << which << " batch failed: " << cudaGetErrorString(status) << " (code "
            << int(status) << ")" << std::endl;
  return EXIT_FAILED;
}

int benchmark(int32_t number_of_states, uint64_t iterations, const uint32_t* reference) {
  const Clock::time_point t0 = Clock::now();
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  poseidon2::Poseidon2<M31> hasher(WIDTH, WIDTH, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
  const Clock::time_point t1 = Clock::now();
  std::printf("%s: %.0f ms\n", "Load poseidon constants", double(elapsed_ms(t0, t1)));
  std::fflush(stdout);

  const uint32_t n = uint32_t(number_of_states);
  const uint32_t input_elements = n * WIDTH;
  const HostBuffer input = allocate(input_elements, "input");
  if (!input) return EXIT_FAILED;
  const HostBuffer output = allocate(n, "output");
  if (!output) return EXIT_FAILED;

  const hash::SpongeConfig cfg = hash::default_sponge_config(device_context::get_default_device_context());
  M31 counter = m31::fp_config::zero;
  for (uint32_t i = 0; i < input_elements; ++i) {
    input[i] = counter;
    counter = counter + M31::one();
  }
  auto hash_batch = [&] { return hasher.hash_many(input.get(), output.get(), n, WIDTH, 1, cfg); };

  // Untimed, so first-use costs stay out of the loop.
  if (const cudaError_t status = hash_batch(); status != cudaSuccess) return batch_failed(status, "warm-up");

  const Clock::time_point loop_start = Clock::now();
  uint64_t accumulated_ms = 0;
  for (int32_t j = 0; uint64_t(j) < iterations; ++j) {
    const Clock::time_point ta = Clock::now();
    const cudaError_t status = hash_batch();
    const Clock::time_point tb = Clock::now();
    if (status != cudaSuccess) return batch_failed(status, "timed");
    // Truncated to whole milliseconds after every batch, so the average of
    // sub-millisecond batches reads 0; the total time keeps the fractions.
    accumulated_ms = uint64_t(float(accumulated_ms) + elapsed_ms(ta, tb));
  }
  const Clock::time_point loop_end = Clock::now();
  const float total_ms = elapsed_ms(loop_start, loop_end);

  std::cout << "Block size: " << number_of_states << std::endl;
  std::cout << "Total time: " << total_ms << " ms" << std::endl;
  std::cout << "Avg time: " << accumulated_ms / iterations << " ms" << std::endl;

  if (n == REFERENCE_STATES) {
    for (uint32_t i = 0; i < REFERENCE_STATES; ++i) {
      if (output[i].value() != reference[i]) {
        std::cerr << "test_m31: digest " << i << " is " << output[i].value() << ", expected " << reference[i]
                  << std::endl;
        return EXIT_FAILED;
      }
    }
    std::cout << "Expected output matches" << std::endl;
  }

  // On the error stream, so standard output keeps exactly its fixed lines.
  const double seconds = std::chrono::duration<double>(loop_end - loop_start).count();
  if (seconds > 0) {
    std::fprintf(stderr, "Throughput: %.0f states/s\n", double(n) * double(iterations) / seconds);
  }
  return EXIT_OK;
}

}  // namespace

int run_driver(int argc, const char* const* argv) { return run_driver(argc, argv, REFERENCE_DIGESTS); }

int run_driver(int argc, const char* const* argv, const uint32_t* reference) {
  // Arguments are checked before the hasher is built or anything allocated,
  // so a bad one costs nothing and prints nothing on standard output.
  int log_states = DEFAULT_LOG_STATES;
  int log_iterations = DEFAULT_LOG_ITERATIONS;
  // Asked for, the usage goes to standard output and the run ends there.
  if (argc == 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    print_usage(std::cout);
    return EXIT_OK;
  }
  if (argc > 3) return usage(std::to_string(argc - 1) + " arguments given, at most 2");
  const int max[] = {MAX_LOG_STATES, MAX_LOG_ITERATIONS};
  int* const value[] = {&log_states, &log_iterations};
  for (int i = 1; i < argc; ++i) {
    if (const char* problem = read_log2(argv[i], max[i - 1], value[i - 1])) {
      return usage("argument '" + std::string(argv[i]) + "' " + problem);
    }
  }
  try {
    return benchmark(int32_t(1) << log_states, uint64_t(1) << log_iterations, reference);
  } catch (const KovrelError&) {
    // Unrecoverable (no usable device, for one): the report is already on the error stream.
    return EXIT_FAILED;
  }
}

}  // namespace bench
