// Hashes 1024 width-16 states with the built-in parameter set through the C++
// interface and prints the first digest.
#include <cstdio>
#include <vector>

#include <m31_poseidon2/errors.hpp>
#include <m31_poseidon2/hasher.hpp>

int main() {
  constexpr uint32_t states = 1024, width = 16;
  try {
    // Places the constants on the device; a refused set or a lost device throws KovrelError.
    m31p2::Poseidon2 hasher(width, width, m31p2::MdsType::STANDARD_M4, m31p2::DiffusionStrategy::STANDARD_DIFFUSION);
    std::vector<uint32_t> input(states * width), digests(states);
    for (uint32_t i = 0; i < states * width; ++i) input[i] = i;
    // Host buffers on the default stream; the call copies them to the device and back and waits.
    const m31p2::Status rc = hasher.hash_many(input.data(), digests.data(), states, width, 1);
    if (rc != m31p2::Status::Success) {
      std::fprintf(stderr, "hashing failed: %s\n", m31p2::status_text(rc));
      return 1;
    }
    std::printf("first digest: %u\n", unsigned(digests[0]));
  } catch (const m31p2::KovrelError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
