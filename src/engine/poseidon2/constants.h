// Placing a permutation's parameters on the device and releasing them. One
// device block holds the internal diagonal followed by the round constants,
// so a parameter set costs one allocation and one free.
#pragma once

#include <cstdint>

#include "gpu-utils/device_context.h"
#include "gpu-utils/export.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

// Validates the parameters, copies both host tables into one new device
// block on ctx's stream, waits for the stream and fills *constants. On a
// failing step the block is released again and *constants is untouched.
template <class S>
M31_API cudaError_t create_poseidon2_constants(int32_t width, int32_t alpha, int32_t internal_rounds,
                                               int32_t external_rounds, const S* round_constants,
                                               const S* internal_matrix_diag, MdsType mds_type,
                                               DiffusionStrategy diffusion, device_context::DeviceContext& ctx,
                                               Poseidon2Constants<S>* constants);

// The same from the built-in parameter set of `width`.
template <class S>
M31_API cudaError_t init_poseidon2_constants(int32_t width, MdsType mds_type, DiffusionStrategy diffusion,
                                             device_context::DeviceContext& ctx, Poseidon2Constants<S>* constants);

// Queues the free of the block on ctx's stream and clears the record.
template <class S>
M31_API cudaError_t release_poseidon2_constants(Poseidon2Constants<S>* constants,
                                                device_context::DeviceContext& ctx);

}  // namespace poseidon2
