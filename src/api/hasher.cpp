// The public hasher over the engine's: arguments cross as they are (bridge.h)
// and the engine's semantics, checks and reports apply unchanged.
#include <m31_poseidon2/hasher.hpp>

#include <memory>

#include "bridge.h"
#include "gpu-utils/device_context.h"

namespace m31p2 {

// Turns public hasher calls into calls on one engine hasher, which either constructor builds on
// the heap and moves hand over without relocating. Element and matrix pointers are reinterpreted,
// not copied, so the engine works directly on the caller's buffers. The three hashing operations
// run inside bridge::settled, so a runtime failure is cleared before its status is returned or its
// exception continues; construction has no such wrapper.
DeviceContext default_device_context() {
  const device_context::DeviceContext c = device_context::get_default_device_context();
  return DeviceContext{c.stream, c.device_id, c.reserved_handle};
}

Poseidon2::Poseidon2(uint32_t width, uint32_t rate, uint32_t alpha, uint32_t internal_rounds,
                     uint32_t external_rounds, const uint32_t* round_constants, const uint32_t* internal_matrix_diag,
                     MdsType mds_type, DiffusionStrategy diffusion, const DeviceContext& ctx) {
  // Engine forwards this named copy as a modifiable lvalue, so a change to its fields would not
  // reach ctx, though it still refers to the caller's stream-handle variable.
  device_context::DeviceContext c = bridge::context(ctx);
  engine_ = std::make_unique<Engine>(width, rate, alpha, internal_rounds, external_rounds,
                                     bridge::elements(round_constants), bridge::elements(internal_matrix_diag),
                                     bridge::mds(mds_type), bridge::diffusion(diffusion), c);
}

Poseidon2::Poseidon2(uint32_t width, uint32_t rate, MdsType mds_type, DiffusionStrategy diffusion,
                     const DeviceContext& ctx) {
  device_context::DeviceContext c = bridge::context(ctx);
  // No tables are passed here, nor alpha or round counts: this overload leaves those parameters to
  // the engine's constructor.
  engine_ = std::make_unique<Engine>(width, rate, bridge::mds(mds_type), bridge::diffusion(diffusion), c);
}

Poseidon2::~Poseidon2() = default;
// Only the pointer moves, so trees that refer to the engine's hasher stay valid, while the source
// has no engine and must not be called.
Poseidon2::Poseidon2(Poseidon2&&) noexcept = default;
// The target's previous engine is destroyed here, so nothing may still refer to it.
Poseidon2& Poseidon2::operator=(Poseidon2&&) noexcept = default;

Status Poseidon2::hash_many(const uint32_t* input, uint32_t* output, uint32_t number_of_states, uint32_t input_len,
                            uint32_t output_len, const SpongeConfig& cfg) const {
  // Capturing by reference is enough because settled runs the lambda before it returns.
  return bridge::settled([&] {
    return engine_->hasher.hash_many(bridge::elements(input), bridge::elements(output), number_of_states, input_len,
                                     output_len, bridge::config(cfg));
  });
}

Status Poseidon2::hash_2d(const Matrix* matrices, uint32_t* output, uint32_t number_of_matrices, uint32_t output_len,
                          uint64_t number_of_rows, const DeviceContext& ctx) const {
  // The record array itself is passed on by address, so it must already lie where the kernels can
  // read it, in device memory.
  return bridge::settled([&] {
    return engine_->hasher.hash_2d(bridge::matrices(matrices), bridge::elements(output), number_of_matrices,
                                   output_len, number_of_rows, bridge::context(ctx));
  });
}

Status Poseidon2::compress_and_inject(const Matrix* matrices, uint32_t number_of_matrices, uint64_t number_of_rows,
                                      const uint32_t* prev_layer, uint32_t* next_layer, uint32_t digest_len,
                                      const DeviceContext& ctx) const {
  return bridge::settled([&] {
    return engine_->hasher.compress_and_inject(bridge::matrices(matrices), number_of_matrices, number_of_rows,
                                               bridge::elements(prev_layer), bridge::elements(next_layer),
                                               digest_len, bridge::context(ctx));
  });
}

uint32_t Poseidon2::width() const noexcept { return engine_->hasher.width; }
uint32_t Poseidon2::rate() const noexcept { return engine_->hasher.rate; }

}  // namespace m31p2
