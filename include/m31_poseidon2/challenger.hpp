// A Fiat-Shamir transcript over a hasher of width 16 and rate 8: a duplex
// sponge that gives the same challenges as the duplex challenger of provers
// built on Plonky3 (with Plonky3's parameter set, given to Poseidon2 as
// explicit constants), and the proof-of-work search over it.
//
// observe() buffers canonical field elements (below p = 2^31 - 1, anything
// else is refused with KovrelError and the transcript left as it was) and
// discards the outputs not yet sampled; the eighth buffered element runs the
// permutation. sample() runs it when inputs are waiting or no output is left,
// and hands out the outputs from state lane 7 down to lane 0. Bit counts are
// at most 30 (2^bits must be below p).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/export.h>
#include <m31_poseidon2/hasher.hpp>

namespace m31p2 {

// A transcript, starting from the zero state. It refers to the hasher's
// permutation, so the hasher must outlive it and every copy of it. A copy
// is an independent transcript from the same point (fork()). One transcript
// serves one call at a time; copies may be used from different threads. A
// moved-from transcript may only be destroyed or assigned to.
class M31_POSEIDON2_API Challenger final {
 public:
  // Refuses a hasher whose width is not 16 or whose rate is not 8.
  explicit Challenger(const Poseidon2& hasher);
  ~Challenger();
  Challenger(const Challenger& other);
  Challenger& operator=(const Challenger& other);
  Challenger(Challenger&&) noexcept;
  Challenger& operator=(Challenger&&) noexcept;

  Challenger fork() const { return *this; }

  void observe(uint32_t value);
  // The elements in order (a digest, a row, ...); none at all changes nothing.
  void observe(const uint32_t* values, size_t count);
  void observe(const std::vector<uint32_t>& values) { observe(values.data(), values.size()); }

  uint32_t sample();
  std::vector<uint32_t> sample(size_t count);
  // The low `bits` bits of one sample.
  uint32_t sample_bits(uint32_t bits);

  // Observes the witness, then whether the low `bits` bits of the next sample
  // are zero. bits 0 accepts and changes nothing.
  bool check_witness(uint32_t bits, uint32_t witness);

  // The smallest witness that check_witness accepts, after which the
  // transcript has observed it and consumed that sample (as check_witness
  // leaves it). The search runs on the backend's device: the cpu backend's
  // SIMD permutation on every core, or the GPU. A failure of the device
  // raises KovrelError.
  uint32_t grind(uint32_t bits);
  // The same, ending early (empty result, transcript unchanged) once `cancel`
  // is true; it is read between batches of candidates, each sized to take
  // about 10 ms.
  std::optional<uint32_t> grind(uint32_t bits, const std::atomic<bool>& cancel);

  // The sponge state and the lengths of the two buffers.
  std::array<uint32_t, 16> state() const;
  uint32_t input_buffered() const;
  uint32_t output_available() const;

 private:
  struct Engine;
  std::unique_ptr<Engine> engine_;
};

}  // namespace m31p2
