// The transcript's own steps on the host: construction over a hasher, the
// checks of observed values and bit counts, and the duplexing step.
#include "challenger/transcript.h"

#include <string>

#include "gpu-utils/error.h"

namespace challenger {

namespace {

std::vector<M31> copied(const M31* device, uint64_t count) {
  std::vector<M31> host(count);
  const cudaError_t status = checked(cudaMemcpy(host.data(), device, count * sizeof(M31), cudaMemcpyDeviceToHost),
                                     "cudaMemcpy(host, device, bytes, cudaMemcpyDeviceToHost)", M31_HERE);
  // The pending runtime error is cleared before the throw, so it does not surface again in a
  // later, unrelated call.
  if (status != cudaSuccess) {
    (void)cudaGetLastError();
    throw KovrelError(status, "reading the hasher's constants for a transcript");
  }
  return host;
}

// Values are refused rather than reduced, since p would otherwise be absorbed as the same element
// as 0. The first offending index is the one reported.
void check_canonical(const uint32_t* values, uint64_t count, const char* function) {
  for (uint64_t i = 0; i < count; ++i)
    if (values[i] >= M31::P) {
      const std::string message = "value " + std::to_string(values[i]) + " at index " + std::to_string(i) +
                                  " is not a canonical field element (must be below 2147483647)";
      argument_error(message.c_str(), function, M31_HERE);
    }
}

}  // namespace

void check_bits(uint32_t bits, const char* function) {
  if (bits > kMaxBits) {
    const std::string message = "bits " + std::to_string(bits) + ": must be at most " + std::to_string(kMaxBits) +
                                " (2^bits must be below p = 2147483647)";
    argument_error(message.c_str(), function, M31_HERE);
  }
}

// Keeps two views of the constants: device, with the hasher's device pointers for the grind
// kernel, and host, for duplex(). The device arrays are not copied, so they must stay allocated
// while a grind can run.
Permutation::Permutation(const poseidon2::Poseidon2<M31>& hasher)
    : device(hasher.constants), table(hasher.round_table()) {
  if (hasher.width != kWidth || hasher.rate != kRate) {
    const std::string message = "a transcript needs a hasher of width 16 and rate 8, not width " +
                                std::to_string(hasher.width) + " and rate " + std::to_string(hasher.rate);
    argument_error(message.c_str(), "Challenger", M31_HERE);
  }
  const auto& c = hasher.constants;
  // One constant per lane for each external round and one for each internal round: 8 external and
  // 14 internal rounds at width 16 would be 16 * 8 + 14 = 142.
  round_constants = copied(c.round_constants, uint64_t(c.width) * c.external_rounds + c.internal_rounds);
  internal_matrix_diag = copied(c.internal_matrix_diag, uint64_t(c.width));
  // The struct copy still holds device pointers, so both are redirected to the vectors. Those
  // vectors must not be resized afterwards, or host would dangle.
  host = c;
  host.round_constants = round_constants.data();
  host.internal_matrix_diag = internal_matrix_diag.data();
}

Transcript::Transcript(const poseidon2::Poseidon2<M31>& hasher)
    : permutation_(std::make_shared<const Permutation>(hasher)) {
  for (M31& lane : state_) lane = M31::zero();
}

void Transcript::observe(uint32_t value) {
  check_canonical(&value, 1, "observe");
  absorb(M31::from_u32(value));
}

void Transcript::observe(const uint32_t* values, uint64_t count) {
  // The whole list is checked before the first absorb, so a refused value leaves the transcript
  // unchanged.
  check_canonical(values, count, "observe");
  for (uint64_t i = 0; i < count; ++i) absorb(M31::from_u32(values[i]));
}

uint32_t Transcript::sample() { return next().value(); }

void Transcript::sample(uint32_t* out, uint64_t count) {
  for (uint64_t i = 0; i < count; ++i) out[i] = next().value();
}

uint32_t Transcript::sample_bits(uint32_t bits) {
  check_bits(bits, "sample_bits");
  // Keeps the low bits: with bits = 3 the mask is 7 and a sample of 13 gives 5. With bits = 0 the
  // result is 0, but a sample is still consumed.
  return next().value() & ((uint32_t(1) << bits) - 1);
}

bool Transcript::check_witness(uint32_t bits, uint32_t witness) {
  // Zero bits neither checks nor absorbs the witness, matching grind(), which then returns witness
  // 0 without touching the state.
  if (bits == 0) return true;
  check_bits(bits, "check_witness");
  check_canonical(&witness, 1, "check_witness");
  absorb(M31::from_u32(witness));
  return sample_bits(bits) == 0;
}

void Transcript::duplex() {
  if (inputs_ != 0) {
    // Inputs overwrite the rate lanes and the rest are zeroed. Adding the count to the first lane
    // past the rate separates inputs that differ only in trailing zeros: 3 inputs fill lanes 0 to
    // 2, clear 3 to 7 and add 3 to lane 8. grind() builds this same state itself, so the two must
    // change together.
    for (uint32_t k = 0; k < kRate; ++k) state_[k] = k < inputs_ ? input_[k] : M31::zero();
    state_[kRate] = state_[kRate] + M31::from_u32(inputs_);
    inputs_ = 0;
  }
  // With nothing buffered, this permutation alone produces a fresh block of outputs.
  poseidon2::permute<M31, kWidth>(state_, permutation_->host);
  for (uint32_t k = 0; k < kRate; ++k) output_[k] = state_[k];
  outputs_ = kRate;
}

}  // namespace challenger
