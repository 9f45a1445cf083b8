// Hashes 1024 width-16 states with the built-in parameter set through the C++
// interface and prints the first digest.
#include <cstdio>
#include <vector>

#include "poseidon2/poseidon2.h"

int main() {
  constexpr uint32_t states = 1024, width = 16;
  device_context::DeviceContext ctx = device_context::get_default_device_context();
  try {
    // Places the constants on the device; a refused set or a lost device throws KovrelError.
    poseidon2::Poseidon2<m31::M31> hasher(width, width, poseidon2::STANDARD_M4, poseidon2::STANDARD_DIFFUSION, ctx);
    std::vector<m31::M31> input(states * width), digests(states);
    for (uint32_t i = 0; i < states * width; ++i) input[i] = m31::M31::from_u32(i);
    // Host buffers; the call copies them to the device and back and waits.
    cudaError_t rc = hasher.hash_many(input.data(), digests.data(), states, width, 1, hash::default_sponge_config(ctx));
    if (rc != cudaSuccess) {
      std::fprintf(stderr, "hashing failed with code %d\n", int(rc));
      return 1;
    }
    std::printf("first digest: %u\n", unsigned(digests[0].value()));
  } catch (const KovrelError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
