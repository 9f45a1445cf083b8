// The Poseidon2 hasher: building it places the permutation's constants on the
// device, destroying it releases them, and its launchers run the kernel
// instance of its width.
#pragma once

#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/export.h"
#include "hash/hash.h"
#include "poseidon2/kernels/launch_geometry.h"
#include "poseidon2/kernels/round_table.h"
#include "poseidon2/permutation.h"

namespace poseidon2 {

template <class S>
class M31_API Poseidon2 : public hash::SpongeHasher<S, S> {
 public:
  uint64_t device_id;
  Poseidon2Constants<S> constants;

  // Explicit constants (host tables, read during the call only). The width is
  // not checked here: an unsupported one is refused by the launchers.
  Poseidon2(uint32_t width, uint32_t rate, uint32_t alpha, uint32_t internal_rounds, uint32_t external_rounds,
            const S* round_constants, const S* internal_matrix_diag, MdsType mds_type, DiffusionStrategy diffusion,
            device_context::DeviceContext& ctx);
  // The built-in parameter set of `width`.
  Poseidon2(uint32_t width, uint32_t rate, MdsType mds_type, DiffusionStrategy diffusion,
            device_context::DeviceContext& ctx);
  // Releases the constants on the default stream; never throws.
  ~Poseidon2() override;

  Poseidon2(const Poseidon2&) = delete;
  Poseidon2& operator=(const Poseidon2&) = delete;

  // Matrix hashing over device memory: each queues one launch on ctx.stream
  // and returns the launch status; nothing is allocated, copied or awaited.
  // Refused before launching, in this order: an unsupported width, then
  // output_len > width (2 * digest_len > width), then a rate of 0.
  cudaError_t hash_2d(const matrix::Matrix<S>* matrices, S* output, uint32_t number_of_matrices, uint32_t output_len,
                      uint64_t number_of_rows, const device_context::DeviceContext& ctx) const override;
  cudaError_t compress_and_inject(const matrix::Matrix<S>* matrices, uint32_t number_of_matrices,
                                  uint64_t number_of_rows, const S* prev_layer, S* next_layer, uint32_t digest_len,
                                  const device_context::DeviceContext& ctx) const override;

  cudaError_t run_hash_many_kernel(const S* input, S* output, uint32_t number_of_states, uint32_t input_len,
                                   uint32_t output_len, const device_context::DeviceContext& ctx) const override;

  // Blocks of kThreadsPerBlock threads needed for n items.
  static uint32_t poseidon_number_of_blocks(uint64_t n) { return blocks_for(n); }

  // The tables once more as a kernel parameter, for the kernel instances of
  // a fixed variant (kernels/variants.h); null when they do not fit one.
  const RoundTable<S>* round_table() const { return round_table_fits_ ? &round_table_ : nullptr; }

 private:
  RoundTable<S> round_table_;
  bool round_table_fits_ = false;
};

extern template class Poseidon2<m31::M31>;

}  // namespace poseidon2
