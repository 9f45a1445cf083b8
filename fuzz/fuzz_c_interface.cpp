// libFuzzer harness for the four C functions on the cpu backend. Each input
// decodes to one create or load (supported and unsupported widths, rates,
// alphas, round counts, layer selectors), up to three batches with that
// handle (lengths up to and beyond the width, a few states, host or device
// buffers, synchronous or not, default or created stream) and the delete.
// Besides the sanitizers' checks, every result must be the one the inputs
// call for, every digest must equal a host recomputation with the same
// permutation, and nothing may stay allocated on the device.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cpu_runtime/test_hooks.h"
#include "fields/m31.h"
#include "gpu-utils/runtime.h"
#include "m31_poseidon2/m31_poseidon2.h"
#include "poseidon2/permutation.h"
#include "poseidon2/widths.h"
#include "support/reference.h"

namespace {

using m31::M31;

constexpr uint32_t kMaxStates = 8;
// Create reads host tables sized by its parameters; the harness can back
// counts up to these (negative counts are refused before anything is read).
constexpr uint32_t kMaxCreateWidth = 40;
constexpr uint32_t kMaxRounds = 64;

[[noreturn]] void fail(const char* what, long long got, long long want) {
  std::fprintf(stderr, "fuzz_c_interface: %s: got %lld, expected %lld\n", what, got, want);
  std::abort();
}

void expect(const char* what, long long got, long long want) {
  if (got != want) fail(what, got, want);
}

// The record a C call leaves: its result, and a report exactly when it failed.
void expect_record(int32_t result) {
  expect("m31_last_error_code", m31_last_error_code(), result);
  expect("a report with a failure", *m31_last_error_message() != '\0', result != 0);
}

bool layer_ok(int32_t selector) { return selector == 0 || selector == 1; }

uint32_t pick_width(FuzzedDataProvider& in, uint32_t max_other) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
    case 1: return in.PickValueInArray(reference::kWidths);
    case 2: return in.ConsumeIntegralInRange<uint32_t>(0, max_other);
    default: return in.PickValueInArray({0x80000000u, 0xFFFFFFFFu, 25u, 32u});
  }
}

// A count as the C interface takes it: usually small, sometimes negative as int32.
uint32_t pick_count(FuzzedDataProvider& in, uint32_t max) {
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) return in.PickValueInArray({0xFFFFFFFFu, 0xFFFFFFFEu, 0x80000000u});
  return in.ConsumeIntegralInRange<uint32_t>(0, max);
}

int32_t pick_layer(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange<int>(0, 5) == 0 ? in.ConsumeIntegral<int32_t>() : in.ConsumeIntegralInRange<int32_t>(0, 1);
}

// The parameters a hasher was built from, as a host record for the reference.
struct Parameters {
  uint32_t width = 0, rate = 0;
  std::vector<M31> round_constants, diagonal;
  poseidon2::Poseidon2Constants<M31> record{};
};

std::vector<uint32_t> reference_digests(const Parameters& p, const std::vector<uint32_t>& input, uint32_t n,
                                        uint32_t input_len, uint32_t output_len) {
  std::vector<M31> elements;
  for (uint32_t x : input) elements.push_back(M31::from_u32(x));
  std::vector<uint32_t> digests;
  for (M31 d : reference::hash_many(elements, n, input_len, output_len, p.record)) digests.push_back(d.value());
  return digests;
}

// Builds the hasher the input describes; returns the handle or null, having
// checked the result against what the parameters call for.
m31_poseidon2_hasher* construct(FuzzedDataProvider& in, const m31_device_context& ctx, Parameters* p) {
  const bool create = in.ConsumeBool();
  const int32_t mds = pick_layer(in);
  const int32_t diffusion = pick_layer(in);
  p->width = pick_width(in, create ? kMaxCreateWidth : 64);
  p->rate = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? in.ConsumeIntegral<uint32_t>()
                                                      : in.ConsumeIntegralInRange<uint32_t>(0, p->width + 1);
  m31_poseidon2_hasher* h = nullptr;
  int32_t result;
  bool accepted = p->rate <= p->width && layer_ok(mds) && layer_ok(diffusion);
  if (create) {
    const uint32_t alpha = in.ConsumeBool() ? in.PickValueInArray({3u, 5u, 7u, 11u}) : in.ConsumeIntegral<uint32_t>();
    const uint32_t internal = pick_count(in, kMaxRounds);
    const uint32_t external = pick_count(in, 16);
    accepted = accepted && poseidon2::is_supported_width(p->width) &&
               (alpha == 3 || alpha == 5 || alpha == 7 || alpha == 11) && external % 2 == 0 &&
               int32_t(external) >= 0 && int32_t(internal) >= 0 && int32_t(p->width) >= 0;
    // Tables of exactly the length create reads, so any overread is caught.
    const bool sized = int32_t(p->width) >= 0 && int32_t(internal) >= 0 && int32_t(external) >= 0;
    const uint64_t rc_len = sized ? uint64_t(p->width) * external + internal : 1;
    for (uint64_t i = 0; i < rc_len; ++i) p->round_constants.push_back(M31::from_u32(in.ConsumeIntegral<uint32_t>() % m31::fp_config::modulus));
    for (uint32_t i = 0; sized && i < p->width; ++i)
      p->diagonal.push_back(M31::from_u32(in.ConsumeIntegral<uint32_t>() % m31::fp_config::modulus));
    if (p->diagonal.empty()) p->diagonal.push_back(M31::zero());
    if (p->round_constants.empty()) p->round_constants.push_back(M31::zero());
    result = m31_poseidon2_create_cuda(&h, p->width, p->rate, alpha, internal, external,
                                       reinterpret_cast<const uint32_t*>(p->round_constants.data()),
                                       reinterpret_cast<const uint32_t*>(p->diagonal.data()), mds, diffusion, &ctx);
    p->record.width = int32_t(p->width);
    p->record.alpha = int32_t(alpha);
    p->record.internal_rounds = int32_t(internal);
    p->record.external_rounds = int32_t(external);
    p->record.round_constants = p->round_constants.data();
    p->record.internal_matrix_diag = p->diagonal.data();
  } else {
    accepted = accepted && poseidon2::is_supported_width(p->width);
    result = m31_poseidon2_load_cuda(&h, p->width, p->rate, mds, diffusion, &ctx);
    if (accepted) p->record = reference::builtin_record(p->width);
  }
  p->record.mds_type = poseidon2::MdsType(mds);
  p->record.diffusion = poseidon2::DiffusionStrategy(diffusion);
  expect(create ? "create result" : "load result", result, accepted ? 0 : 999);
  expect_record(result);
  if (result != 0) {
    expect("handle slot untouched", h != nullptr, 0);
    (void)cudaGetLastError();
  }
  return result == 0 ? h : nullptr;
}

// One batch with the handle; checks the result and, on success, the digests.
void batch(FuzzedDataProvider& in, const m31_poseidon2_hasher* h, const Parameters& p, void** stream) {
  const uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, kMaxStates);
  auto length = [&] {
    return in.ConsumeIntegralInRange<int>(0, 9) == 0 ? in.ConsumeIntegral<uint32_t>()
                                                     : in.ConsumeIntegralInRange<uint32_t>(0, p.width + 1);
  };
  const uint32_t input_len = length();
  const uint32_t output_len = length();
  const m31_sponge_config cfg{{stream, 0, nullptr}, uint8_t(in.ConsumeBool()), uint8_t(in.ConsumeBool()),
                              uint8_t(in.ConsumeBool()), {0}};
  const bool fits = input_len <= p.width && output_len <= p.width;
  // Buffers are allocated only for batches the library reads; refused ones get none.
  const uint64_t in_count = fits ? uint64_t(n) * input_len : 0;
  const uint64_t out_count = fits ? uint64_t(n) * output_len : 0;
  std::vector<uint32_t> input(in_count);
  for (uint32_t& x : input) x = in.ConsumeIntegral<uint32_t>() % m31::fp_config::modulus;
  std::vector<uint32_t> output(out_count, 0xFFFFFFFFu);
  uint32_t* d_input = nullptr;
  uint32_t* d_output = nullptr;
  if (cfg.inputs_on_device) {
    expect("cudaMalloc", cudaMalloc(&d_input, 4 * in_count), 0);
    expect("cudaMemcpy", cudaMemcpy(d_input, input.data(), 4 * in_count, cudaMemcpyHostToDevice), 0);
  }
  if (cfg.outputs_on_device) expect("cudaMalloc", cudaMalloc(&d_output, 4 * out_count), 0);

  const int32_t result = m31_poseidon2_hash_many_cuda(h, cfg.inputs_on_device ? d_input : input.data(),
                                                      cfg.outputs_on_device ? d_output : output.data(), n,
                                                      input_len, output_len, &cfg);
  // Lengths are checked first, then the width has to have a kernel, and a
  // batch of no states is a launch of no blocks.
  const int32_t want =
      !fits || !poseidon2::is_supported_width(p.width) ? 999 : n == 0 ? int32_t(cudaErrorInvalidConfiguration) : 0;
  expect("hash result", result, want);
  expect_record(result);
  expect("stream synchronisation", cudaStreamSynchronize(static_cast<cudaStream_t>(*stream)), 0);
  if (result == 0) {
    if (cfg.outputs_on_device)
      expect("cudaMemcpy", cudaMemcpy(output.data(), d_output, 4 * out_count, cudaMemcpyDeviceToHost), 0);
    const std::vector<uint32_t> want_digests = reference_digests(p, input, n, input_len, output_len);
    for (size_t i = 0; i < output.size(); ++i) expect("digest element", output[i], want_digests[i]);
  } else {
    (void)cudaGetLastError();  // a careful caller takes the failure before going on
  }
  cudaFree(d_input);
  cudaFree(d_output);
}

cudaStream_t created_stream() {
  static cudaStream_t stream = [] {
    cudaStream_t s = nullptr;
    if (cudaStreamCreate(&s) != cudaSuccess) fail("cudaStreamCreate", 1, 0);
    return s;
  }();
  return stream;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The library reports every refusal; thousands of them per second on
  // standard error would only slow the run. They are still recorded (and
  // checked); sanitizer and harness reports still show.
  if (!std::getenv("M31_FUZZ_VERBOSE")) m31_set_error_printing(0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  void* stream = in.ConsumeBool() ? static_cast<void*>(created_stream()) : nullptr;
  const m31_device_context ctx{&stream, 0, nullptr};
  Parameters p;
  m31_poseidon2_hasher* h = construct(in, ctx, &p);
  if (h) {
    for (int b = in.ConsumeIntegralInRange<int>(1, 3); b > 0; --b) batch(in, h, p, &stream);
    expect("delete result", m31_poseidon2_delete_cuda(h), 0);
  }
  expect("device synchronisation", cudaDeviceSynchronize(), 0);
  expect("pending error", cudaGetLastError(), 0);
  expect("device allocations left", long(cpu_runtime::hooks::live_allocations()), 0);
  return 0;
}
