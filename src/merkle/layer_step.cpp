// One layer of a commitment on the device.
#include "merkle/layer_step.h"

#include "gpu-utils/error.h"

namespace merkle {

namespace {

// The padding digest of an odd layer, copied in after the layer's kernel.
// Static, so the queued copy may read it whenever it runs. 12 elements: the
// longest digest a width-24 state takes.
constexpr uint32_t kZeroDigest[12] = {};

}  // namespace

cudaError_t queue_layer(const poseidon2::Poseidon2<m31::M31>& hasher, const Layer& layer, bool leaves,
                        const matrix::Matrix<m31::M31>* records, uint32_t count, const m31::M31* prev,
                        m31::M31* next, uint32_t d, const device_context::DeviceContext& ctx) {
  if (leaves) {
    if (const cudaError_t failed = checked(hasher.hash_2d(records, next, count, d, layer.nodes, ctx),
                                           "hash_2d(leaf matrices, leaves, count, d, nodes, ctx)", M31_HERE))
      return failed;
  } else if (layer.injects) {
    if (const cudaError_t failed = checked(hasher.compress_and_inject(records, count, layer.nodes, prev, next, d, ctx),
                                           "compress_and_inject(matrices, count, nodes, prev, next, d, ctx)", M31_HERE))
      return failed;
  } else {
    // Pure compression: each pair of adjacent children is one record of 2d
    // elements, permuted once from a zero state, first d lanes kept.
    if (const cudaError_t failed =
            checked(hasher.run_hash_many_kernel(prev, next, uint32_t(layer.nodes), 2 * d, d, ctx),
                    "run_hash_many_kernel(prev, next, nodes, 2 * d, d, ctx)", M31_HERE))
      return failed;
  }
  if (layer.padded) {
    if (const cudaError_t failed = checked(
            cudaMemcpyAsync(next + layer.nodes * d, kZeroDigest, d * sizeof(m31::M31), cudaMemcpyHostToDevice,
                            ctx.stream),
            "cudaMemcpyAsync(next + nodes * d, zero digest, d * sizeof(M31), cudaMemcpyHostToDevice, stream)",
            M31_HERE))
      return failed;
  }
  return cudaSuccess;
}

}  // namespace merkle
