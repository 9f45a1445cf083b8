// The public transcript over the engine's: elements cross as words, a
// cancel flag as the engine's request, and a failed search's status as the
// exception the header promises.
#include <m31_poseidon2/challenger.hpp>

#include <algorithm>

#include "bridge.h"
#include "challenger/transcript.h"

namespace m31p2 {

// Forwards calls to one engine transcript owned through engine_, so the order of observe, sample
// and grind calls is the order that transcript sees. Copies clone it and moves hand it over,
// leaving the source with nothing to call. Both grind overloads meet in searched, which either
// yields the transcript's result or throws.
struct Challenger::Engine {
  challenger::Transcript transcript;
};

namespace {

std::optional<uint32_t> searched(challenger::Transcript& t, uint32_t bits, const challenger::Cancel& cancel) {
  std::optional<uint32_t> witness;
  bridge::settled([&] {
    const cudaError_t code = t.grind(bits, cancel, witness);
    // Thrown inside the lambda so that settled can clear the runtime's pending error before
    // rethrowing; only success returns normally, so settled's status can be dropped.
    if (code != cudaSuccess) throw KovrelError(code, "grind: the search failed on the device");
    return code;
  });
  return witness;
}

}  // namespace

Challenger::Challenger(const Poseidon2& hasher) : engine_(new Engine{challenger::Transcript(hasher.engine_->hasher)}) {}
Challenger::~Challenger() = default;
Challenger::Challenger(const Challenger& other) : engine_(new Engine(*other.engine_)) {}
Challenger& Challenger::operator=(const Challenger& other) {
  // The copy is built before reset frees the old engine, so a copy that throws leaves this
  // challenger as it was.
  if (this != &other) engine_.reset(new Engine(*other.engine_));
  return *this;
}
Challenger::Challenger(Challenger&&) noexcept = default;
Challenger& Challenger::operator=(Challenger&&) noexcept = default;

void Challenger::observe(uint32_t value) { engine_->transcript.observe(value); }
void Challenger::observe(const uint32_t* values, size_t count) { engine_->transcript.observe(values, count); }

uint32_t Challenger::sample() { return engine_->transcript.sample(); }
std::vector<uint32_t> Challenger::sample(size_t count) {
  std::vector<uint32_t> out(count);
  engine_->transcript.sample(out.data(), count);
  return out;
}
uint32_t Challenger::sample_bits(uint32_t bits) { return engine_->transcript.sample_bits(bits); }
bool Challenger::check_witness(uint32_t bits, uint32_t witness) {
  return engine_->transcript.check_witness(bits, witness);
}

// No cancel request is passed, and the dereference relies on a successful search then having set a
// witness.
uint32_t Challenger::grind(uint32_t bits) { return *searched(engine_->transcript, bits, {}); }
std::optional<uint32_t> Challenger::grind(uint32_t bits, const std::atomic<bool>& cancel) {
  // The lambda needs no captures because the flag travels beside it by address; the flag must stay
  // alive until the search returns.
  const auto requested = [](const void* flag) { return static_cast<const std::atomic<bool>*>(flag)->load(); };
  return searched(engine_->transcript, bits, challenger::Cancel{requested, &cancel});
}

std::array<uint32_t, 16> Challenger::state() const {
  std::array<uint32_t, 16> s;
  std::copy(bridge::words(engine_->transcript.state()), bridge::words(engine_->transcript.state()) + 16, s.begin());
  return s;
}
uint32_t Challenger::input_buffered() const { return engine_->transcript.input_buffered(); }
uint32_t Challenger::output_available() const { return engine_->transcript.output_available(); }

}  // namespace m31p2
