// A Fiat-Shamir transcript as a duplex sponge of width 16 and rate 8 over a
// hasher's permutation, step for step the duplex challenger provers built on
// Plonky3 use: observed elements fill an input buffer; when it holds the rate,
// or when a sample finds inputs waiting or no outputs left, the inputs
// overwrite the first rate lanes (the rest of the rate zeroed and their
// number added to lane 8 when there are any), the state is permuted and the
// rate becomes the outputs, handed out from lane 7 down. grind() searches for
// the smallest proof-of-work witness on the hasher's device.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "fields/m31.h"
#include "gpu-utils/export.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/kernels/round_table.h"
#include "poseidon2/permutation.h"
#include "poseidon2/poseidon2.h"

namespace challenger {

using m31::M31;

inline constexpr uint32_t kWidth = 16;
inline constexpr uint32_t kRate = 8;
// The most bits a sample can be reduced to: 2^30 is the last power of two below p.
inline constexpr uint32_t kMaxBits = 30;

// Refuses (InvalidArgument, naming `function`) a bit count above kMaxBits.
void check_bits(uint32_t bits, const char* function);

// The permutation of a transcript: host copies of a hasher's tables for the
// transcript's own steps, and the hasher's record (its device tables) for the
// search, so the hasher must outlive every transcript over it.
struct Permutation {
  explicit Permutation(const poseidon2::Poseidon2<M31>& hasher);
  Permutation(const Permutation&) = delete;
  Permutation& operator=(const Permutation&) = delete;

  std::vector<M31> round_constants;
  std::vector<M31> internal_matrix_diag;
  poseidon2::Poseidon2Constants<M31> host;
  poseidon2::Poseidon2Constants<M31> device;
  const poseidon2::RoundTable<M31>* table;  // the hasher's, for the fixed kernel instances; may be null
};

// Asked between batches of candidates: true ends the search.
struct Cancel {
  bool (*requested)(const void* context) = nullptr;
  const void* context = nullptr;
  bool operator()() const { return requested != nullptr && requested(context); }
};

// Copies are independent transcripts over the same permutation.
class M31_API Transcript {
 public:
  // Refuses a hasher whose width is not 16 or whose rate is not 8.
  explicit Transcript(const poseidon2::Poseidon2<M31>& hasher);

  // Values must be canonical (below p); a refused call changes nothing.
  void observe(uint32_t value);
  void observe(const uint32_t* values, uint64_t count);
  uint32_t sample();
  void sample(uint32_t* out, uint64_t count);
  // The low `bits` bits of one sample; bits at most kMaxBits.
  uint32_t sample_bits(uint32_t bits);
  // Observes the witness and tests the low bits of the next sample; bits 0
  // accepts and changes nothing.
  bool check_witness(uint32_t bits, uint32_t witness);
  // The smallest witness check_witness accepts, found with the grind kernel
  // on the current device (default stream), then checked on this transcript.
  // *witness stays empty when cancel() ended the search first (the
  // transcript is then unchanged). Returns the first failing runtime status.
  cudaError_t grind(uint32_t bits, const Cancel& cancel, std::optional<uint32_t>& witness);

  const M31* state() const { return state_; }
  uint32_t input_buffered() const { return inputs_; }
  uint32_t output_available() const { return outputs_; }

 private:
  void absorb(M31 value) {
    outputs_ = 0;
    input_[inputs_++] = value;
    if (inputs_ == kRate) duplex();
  }
  M31 next() {
    if (inputs_ != 0 || outputs_ == 0) duplex();
    return output_[--outputs_];
  }
  void duplex();

  std::shared_ptr<const Permutation> permutation_;
  M31 state_[kWidth];
  M31 input_[kRate];
  M31 output_[kRate];
  uint32_t inputs_ = 0;
  uint32_t outputs_ = 0;
};

}  // namespace challenger
