/*
 * Builds the device-side parameter tables that a Poseidon2 permutation reads, and frees them
 * again. One allocation holds the internal matrix diagonal followed by the round constants, and
 * the Poseidon2Constants record points at both parts. Creation checks its arguments, copies the
 * caller's host tables and waits before it fills in the record; initialization looks up a built-in
 * set by width and passes it through the same creation path. Release frees the block through the
 * diagonal's pointer, so it needs a record that one of the other two has filled.
 */
#include "poseidon2/constants.h"

#include <cstdint>

#include "fields/m31.h"
#include "gpu-utils/error.h"
#include "gpu-utils/stream_buffer.h"
#include "poseidon2/alphas.h"
#include "poseidon2/builtin_sets.h"
#include "poseidon2/widths.h"

namespace poseidon2 {

// Expects `width` diagonal entries and width * external_rounds + internal_rounds round constants
// in host memory. The record is written only after both copies have completed, so a failure before
// that point leaves it as it was.
template <class S>
cudaError_t create_poseidon2_constants(int32_t width, int32_t alpha, int32_t internal_rounds,
                                       int32_t external_rounds, const S* round_constants,
                                       const S* internal_matrix_diag, MdsType mds_type,
                                       DiffusionStrategy diffusion, device_context::DeviceContext& ctx,
                                       Poseidon2Constants<S>* constants) {
  if (!is_supported_alpha(alpha)) {
    argument_error("Invalid alpha value", "create_poseidon2_constants", M31_HERE);
  }
  // Poseidon2 runs half of its external rounds before the internal ones and half after, so the
  // count must be even. The test also catches odd negative counts: -3 stops here, while -2 goes on
  // to the next check.
  if (external_rounds & 1) argument_error("Invalid external rounds", "create_poseidon2_constants", M31_HERE);
  // Negative counts would size the block from a negative total, and layer
  // selectors other than 0 and 1 would make the kernels skip a layer.
  if (external_rounds < 0) {
    argument_error("Invalid external rounds: must not be negative", "create_poseidon2_constants", M31_HERE);
  }
  if (internal_rounds < 0) {
    argument_error("Invalid internal rounds: must not be negative", "create_poseidon2_constants", M31_HERE);
  }
  if (width < 0) argument_error("Invalid width: must not be negative", "create_poseidon2_constants", M31_HERE);
  // The permutation addresses the block with 32-bit signed offsets, so no
  // larger block could be read; refused before gigabytes are allocated and
  // read from the caller's tables.
  if (int64_t(width) + int64_t(width) * external_rounds + internal_rounds > INT32_MAX) {
    argument_error("Invalid rounds: width + width * external_rounds + internal_rounds must not exceed 2147483647",
                   "create_poseidon2_constants", M31_HERE);
  }
  if (mds_type != STANDARD_M4 && mds_type != CIRCULANT_M4) {
    argument_error("Invalid mds type: must be 0 or 1", "create_poseidon2_constants", M31_HERE);
  }
  if (diffusion != STANDARD_DIFFUSION && diffusion != ALTERNATE_DIFFUSION) {
    argument_error("Invalid diffusion strategy: must be 0 or 1", "create_poseidon2_constants", M31_HERE);
  }
  // Placed after the argument checks, so a bad argument is reported as such even when the runtime
  // already has a failure pending.
  if (const cudaError_t failed = entry_check(M31_HERE)) return failed;
  cudaStream_t& stream = ctx.stream;
  const int64_t internal_matrix_len = width;
  // Widened before multiplying, so the product is formed in 64 bits. Width 16 with 8 external and
  // 14 internal rounds gives 128 + 14 = 142 constants, and 158 elements for the whole block.
  const int64_t round_constants_len = int64_t(width) * external_rounds + internal_rounds;
  // A failing copy or wait releases the block again, behind the queued copies.
  gpu::StreamBuffer block(stream);
  const uint64_t block_bytes = sizeof(S) * uint64_t(internal_matrix_len + round_constants_len);
  if (const cudaError_t failed =
          checked(cudaMallocAsync(&block.ptr, block_bytes, stream),
                  "cudaMallocAsync(&d_constants, sizeof(S) * (internal_matrix_len + round_constants_len), stream)",
                  M31_HERE))
    return failed;
  // The diagonal sits at the start, so its pointer is also the address of the allocation, which
  // release relies on. At width 16 the round constants begin at element 16.
  S* const d_constants = static_cast<S*>(block.ptr);
  S* d_internal_matrix = d_constants;
  S* d_round_constants = d_constants + internal_matrix_len;
  if (const cudaError_t failed =
          checked(cudaMemcpyAsync(d_internal_matrix, internal_matrix_diag, sizeof(S) * uint64_t(internal_matrix_len),
                                  cudaMemcpyHostToDevice, stream),
                  "cudaMemcpyAsync( d_internal_matrix, internal_matrix_diag, sizeof(S) * internal_matrix_len, "
                  "cudaMemcpyHostToDevice, stream)",
                  M31_HERE))
    return failed;
  if (const cudaError_t failed =
          checked(cudaMemcpyAsync(d_round_constants, round_constants, sizeof(S) * uint64_t(round_constants_len),
                                  cudaMemcpyHostToDevice, stream),
                  "cudaMemcpyAsync( d_round_constants, round_constants, sizeof(S) * round_constants_len, "
                  "cudaMemcpyHostToDevice, stream)",
                  M31_HERE))
    return failed;
  // After this wait the caller may change or free its tables, and the record will point only at
  // finished data.
  if (const cudaError_t failed = checked(cudaStreamSynchronize(stream), "cudaStreamSynchronize(stream)", M31_HERE))
    return failed;
  // From here on a return no longer frees the block, so this must come after the last step that
  // can fail and abandon it.
  block.take();  // the record owns the block from here on
  constants->width = width;
  constants->alpha = alpha;
  constants->internal_rounds = internal_rounds;
  constants->external_rounds = external_rounds;
  // Both pointers are device addresses; host code has to copy the tables back to look at them.
  constants->round_constants = d_round_constants;
  constants->internal_matrix_diag = d_internal_matrix;
  constants->mds_type = mds_type;
  constants->diffusion = diffusion;
  return closing_check(M31_HERE);
}

// The caller chooses only the width and the two layer variants. Alpha, the internal round count
// and both tables come from the built-in set, while the external round count is one default shared
// by all widths.
template <class S>
cudaError_t init_poseidon2_constants(int32_t width, MdsType mds_type, DiffusionStrategy diffusion,
                                     device_context::DeviceContext& ctx, Poseidon2Constants<S>* constants) {
  if (const cudaError_t failed = entry_check(M31_HERE)) return failed;
  const int32_t external_rounds = EXTERNAL_ROUNDS_DEFAULT;
  const poseidon2_constants_m31::BuiltinSet* set = poseidon2_constants_m31::find_builtin_set(width);
  // A null result means that no built-in set exists for this width; it must be refused before the
  // set's fields are read below.
  if (set == nullptr) {
    argument_error(unsupported_width_text("init_poseidon2_constants").c_str(), "init_poseidon2_constants",
                   M31_HERE);
  }
  // A runtime failure inside create stays pending, so the closing check
  // reports it again and returns its code.
  (void)create_poseidon2_constants<S>(width, set->alpha, set->internal_rounds, external_rounds,
                                      reinterpret_cast<const S*>(set->round_constants),
                                      reinterpret_cast<const S*>(set->mat_diag_m_1), mds_type, diffusion, ctx,
                                      constants);
  return closing_check(M31_HERE);
}

// Frees one block, not two: round_constants points inside the allocation that starts at
// internal_matrix_diag, so freeing it separately would be an error.
template <class S>
cudaError_t release_poseidon2_constants(Poseidon2Constants<S>* constants, device_context::DeviceContext& ctx) {
  if (const cudaError_t failed = entry_check(M31_HERE)) return failed;
  // The free is ordered on the stream, so work queued there earlier can still read the tables. If
  // it fails, the record keeps its pointers and counts.
  if (const cudaError_t failed = checked(cudaFreeAsync(constants->internal_matrix_diag, ctx.stream),
                                         "cudaFreeAsync(constants->internal_matrix_diag, ctx.stream)", M31_HERE))
    return failed;
  // Cleared so that the record no longer refers to the freed block. The two layer selectors keep
  // their values.
  constants->alpha = 0;
  constants->width = 0;
  constants->external_rounds = 0;
  constants->internal_rounds = 0;
  constants->round_constants = nullptr;
  constants->internal_matrix_diag = nullptr;
  return closing_check(M31_HERE);
}

using m31::M31;
// The template bodies live in this source file, so other units can link only against the
// instantiations listed here. Another element type needs its own three entries.
template M31_API cudaError_t create_poseidon2_constants<M31>(int32_t, int32_t, int32_t, int32_t, const M31*,
                                                             const M31*, MdsType, DiffusionStrategy,
                                                             device_context::DeviceContext&,
                                                             Poseidon2Constants<M31>*);
template M31_API cudaError_t init_poseidon2_constants<M31>(int32_t, MdsType, DiffusionStrategy,
                                                           device_context::DeviceContext&, Poseidon2Constants<M31>*);
template M31_API cudaError_t release_poseidon2_constants<M31>(Poseidon2Constants<M31>*,
                                                              device_context::DeviceContext&);

}  // namespace poseidon2
