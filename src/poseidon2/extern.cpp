// The C interface: four functions with C linkage around the width-specific
// Poseidon2 hasher, and the list of its widths. A foreign caller cannot receive a C++ exception, so none
// crosses this boundary: every one becomes the result 999 (c_boundary.h).
#include "m31_poseidon2/m31_poseidon2.h"

#include <cstddef>
#include <iterator>

#include "c_boundary.h"

#include "fields/m31.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/error.h"
#include "hash/hash.h"
#include "poseidon2/kernels/width_dispatch.h"
#include "poseidon2/poseidon2.h"
#include "poseidon2/widths.h"

namespace {

using Hasher = poseidon2::Poseidon2<m31::M31>;
using device_context::DeviceContext;

// The C records must match the C++ ones byte for byte: callers lay them out
// from the header alone. The reference member makes the C++ records
// non-standard-layout, yet they are still plain slots at fixed offsets.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
#ifdef __NVCC__
#pragma nv_diag_suppress 1427  // the same warning from nvcc's front end
#endif
static_assert(sizeof(m31_device_context) == 24 && sizeof(DeviceContext) == 24, "the context is 24 bytes");
static_assert(offsetof(m31_device_context, device_id) == offsetof(DeviceContext, device_id) &&
                  offsetof(m31_device_context, reserved_handle) == offsetof(DeviceContext, reserved_handle),
              "context field offsets");
static_assert(sizeof(m31_sponge_config) == 32 && sizeof(hash::SpongeConfig) == 32, "the config is 32 bytes");
static_assert(offsetof(m31_sponge_config, inputs_on_device) == 24 &&
                  offsetof(hash::SpongeConfig, inputs_on_device) == 24 &&
                  offsetof(m31_sponge_config, outputs_on_device) == 25 &&
                  offsetof(hash::SpongeConfig, outputs_on_device) == 25 &&
                  offsetof(m31_sponge_config, asynchronous) == 26 &&
                  offsetof(hash::SpongeConfig, asynchronous) == 26,
              "config flags sit at bytes 24, 25 and 26");
#ifdef __NVCC__
#pragma nv_diag_default 1427
#endif
#pragma GCC diagnostic pop
static_assert(sizeof(void*) == sizeof(cudaStream_t), "a stream handle is one pointer");
static_assert(sizeof(uint32_t) == sizeof(m31::M31), "an element crosses as one 32-bit word");
// Compared as int: the C enumerations are separate types.
static_assert(int(M31_STANDARD_M4) == int(poseidon2::STANDARD_M4) &&
                  int(M31_CIRCULANT_M4) == int(poseidon2::CIRCULANT_M4) &&
                  int(M31_STANDARD_DIFFUSION) == int(poseidon2::STANDARD_DIFFUSION) &&
                  int(M31_ALTERNATE_DIFFUSION) == int(poseidon2::ALTERNATE_DIFFUSION),
              "enumeration values");
static_assert(int(M31_POSEIDON2_SUCCESS) == int(cudaSuccess) &&
                  int(M31_POSEIDON2_ERROR_UNKNOWN) == int(cudaErrorUnknown),
              "result codes are runtime status codes");

const m31::M31* elements(const uint32_t* p) { return reinterpret_cast<const m31::M31*>(p); }
m31::M31* elements(uint32_t* p) { return reinterpret_cast<m31::M31*>(p); }

}  // namespace

extern "C" {

M31_API int32_t m31_poseidon2_create_cuda(m31_poseidon2_hasher** hasher_out, uint32_t width, uint32_t rate,
                                          uint32_t alpha, uint32_t internal_rounds, uint32_t external_rounds,
                                          const uint32_t* round_constants, const uint32_t* internal_matrix_diag,
                                          int32_t mds_type, int32_t diffusion, const m31_device_context* ctx) {
  const char* const function = "m31_poseidon2_create_cuda";
  return c_boundary::call(function, [&] {
    c_boundary::require(hasher_out, "hasher_out", function, M31_HERE);
    DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    // The tables are `width` elements long and more: a width without a kernel
    // could only build a hasher that refuses every batch, and a huge one would
    // read far past the caller's tables.
    if (!poseidon2::with_width(width, [](auto) {})) {
      argument_error(poseidon2::unsupported_width_text("m31_poseidon2_create_cuda").c_str(), function, M31_HERE);
    }
    // A constructor that throws frees the block again; the slot is written only on success.
    Hasher* hasher = new Hasher(width, rate, alpha, internal_rounds, external_rounds, elements(round_constants),
                                elements(internal_matrix_diag), poseidon2::MdsType(mds_type),
                                poseidon2::DiffusionStrategy(diffusion), context);
    *hasher_out = reinterpret_cast<m31_poseidon2_hasher*>(hasher);
    return int32_t(cudaSuccess);
  });
}

M31_API int32_t m31_poseidon2_load_cuda(m31_poseidon2_hasher** hasher_out, uint32_t width, uint32_t rate,
                                        int32_t mds_type, int32_t diffusion, const m31_device_context* ctx) {
  const char* const function = "m31_poseidon2_load_cuda";
  return c_boundary::call(function, [&] {
    c_boundary::require(hasher_out, "hasher_out", function, M31_HERE);
    DeviceContext context = c_boundary::to_context(ctx, "ctx", "ctx->stream", function, M31_HERE);
    Hasher* hasher =
        new Hasher(width, rate, poseidon2::MdsType(mds_type), poseidon2::DiffusionStrategy(diffusion), context);
    *hasher_out = reinterpret_cast<m31_poseidon2_hasher*>(hasher);
    return int32_t(cudaSuccess);
  });
}

M31_API int32_t m31_poseidon2_hash_many_cuda(const m31_poseidon2_hasher* hasher, const uint32_t* input,
                                             uint32_t* output, uint32_t number_of_states, uint32_t input_len,
                                             uint32_t output_len, const m31_sponge_config* cfg) {
  const char* const function = "m31_poseidon2_hash_many_cuda";
  return c_boundary::call(function, [&] {
    c_boundary::require(hasher, "hasher", function, M31_HERE);
    const hash::SpongeConfig config = c_boundary::to_config(cfg, function, M31_HERE);
    return int32_t(reinterpret_cast<const Hasher*>(hasher)->hash_many(
        elements(input), elements(output), number_of_states, input_len, output_len, config));
  });
}

M31_API int32_t m31_poseidon2_delete_cuda(m31_poseidon2_hasher* hasher) {
  return c_boundary::call("m31_poseidon2_delete_cuda", [&] {
    // The destructor reports release failures itself and never throws. One it
    // dropped may still be pending: the closing check reports and clears it (a
    // lost device is reported there too, and raised, which ends here).
    delete reinterpret_cast<Hasher*>(hasher);
    try {
      (void)closing_check(M31_HERE);
    } catch (const KovrelError&) {
    }
    return int32_t(cudaSuccess);
  });
}

M31_API uint32_t m31_poseidon2_supported_widths(const uint32_t** widths) {
  if (widths != nullptr) *widths = poseidon2::supported_widths;
  return uint32_t(std::size(poseidon2::supported_widths));
}

}  // extern "C"
