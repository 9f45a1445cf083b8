// One layer of a commitment queued on the device, as commit builds it: the
// leaves by hash_2d, an injecting layer by compress_and_inject, any other
// layer by pure compression of each pair of children. Commit, the part
// commits and the finishing of the top all build their layers with it.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/runtime.h"
#include "matrix/matrix.h"
#include "merkle/layout.h"
#include "poseidon2/poseidon2.h"

namespace merkle {

// Queues `layer` into `next` (device memory). `leaves`: the layer is the
// leaf layer, hashed from the rows of `records`; otherwise `prev` holds the
// children, two per node (padding included). `records` is a device array of
// the layer's matrix records (one width-0 record of the layer's height where
// a native layer injects none); `count` of them. Pads the layer when the plan
// says so. Returns the first failing step's status (reported).
cudaError_t queue_layer(const poseidon2::Poseidon2<m31::M31>& hasher, const Layer& layer, bool leaves,
                        const matrix::Matrix<m31::M31>* records, uint32_t count, const m31::M31* prev,
                        m31::M31* next, uint32_t digest_len, const device_context::DeviceContext& ctx);

}  // namespace merkle
