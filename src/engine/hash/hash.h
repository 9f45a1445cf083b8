// The sponge-hasher interface and its batch flow: hash_many stages host data
// to the device when asked, runs the derived hasher's batch kernel, brings the
// digests back and waits for the stream unless the call is asynchronous.
#pragma once

#include <cstdint>
#include <string>

#include "gpu-utils/device_context.h"
#include "gpu-utils/error.h"
#include "gpu-utils/runtime.h"
#include "gpu-utils/stream_buffer.h"
#include "matrix/matrix.h"

namespace hash {

struct SpongeConfig {
  device_context::DeviceContext ctx;
  bool inputs_on_device;
  bool outputs_on_device;
  bool asynchronous;
};

// Host input, host output, and the call waits for its stream.
static inline SpongeConfig default_sponge_config(const device_context::DeviceContext& ctx) {
  return SpongeConfig{ctx, false, false, false};
}

template <class PreImage, class Image>
class SpongeHasher {
 public:
  const uint32_t width;
  const uint32_t preimage_max_length;
  const uint32_t rate;
  const uint32_t reserved;

  SpongeHasher(uint32_t width, uint32_t preimage_max_length, uint32_t rate, uint32_t reserved)
      : width(width), preimage_max_length(preimage_max_length), rate(rate), reserved(reserved) {
    if (uint64_t(rate) * sizeof(PreImage) > uint64_t(preimage_max_length) * sizeof(Image)) {
      argument_error("Input rate can not be bigger than preimage max length", "SpongeHasher", M31_HERE);
    }
  }
  // Hashers are deleted through this base (the C interface's handles).
  virtual ~SpongeHasher() = default;

  virtual cudaError_t hash_2d(const matrix::Matrix<PreImage>* /*matrices*/, Image* /*output*/,
                              uint32_t /*number_of_matrices*/, uint32_t /*output_len*/, uint64_t /*number_of_rows*/,
                              const device_context::DeviceContext& /*ctx*/) const {
    argument_error("Absorb 2d is not implemented for this hash", "hash_2d", M31_HERE);
  }

  virtual cudaError_t compress_and_inject(const matrix::Matrix<PreImage>* /*matrices*/,
                                          uint32_t /*number_of_matrices*/, uint64_t /*number_of_rows*/,
                                          const Image* /*prev_layer*/, Image* /*next_layer*/,
                                          uint32_t /*digest_len*/,
                                          const device_context::DeviceContext& /*ctx*/) const {
    argument_error("Compress and inject is not implemented for this hash", "compress_and_inject", M31_HERE);
  }

  virtual cudaError_t run_hash_many_kernel(const PreImage* /*input*/, Image* /*output*/,
                                           uint32_t /*number_of_states*/, uint32_t /*input_len*/,
                                           uint32_t /*output_len*/,
                                           const device_context::DeviceContext& /*ctx*/) const {
    argument_error("Hash many kernel is not implemented for this hash", "run_hash_many_kernel", M31_HERE);
  }

  // Hashes number_of_states inputs of input_len elements into digests of
  // output_len elements. Returns the first failing step's code, else the
  // closing check; buffers of a call that stops early are released.
  cudaError_t hash_many(const PreImage* input, Image* output, uint32_t number_of_states, uint32_t input_len,
                        uint32_t output_len, const SpongeConfig& cfg) const {
    // A state holds `width` lanes; longer records would run past it.
    if (input_len > width || output_len > width) {
      const std::string message = "input_len " + std::to_string(input_len) + " and output_len " +
                                  std::to_string(output_len) + " must not exceed the width " + std::to_string(width);
      argument_error(message.c_str(), "hash_many", M31_HERE);
    }
    // Sizes in 64 bits: a 32-bit product could wrap to a small buffer.
    const uint64_t input_bytes = uint64_t(number_of_states) * input_len * sizeof(PreImage);
    const uint64_t output_bytes = uint64_t(number_of_states) * output_len * sizeof(Image);

    gpu::StreamBuffer d_alloc_input(cfg.ctx.stream);
    gpu::StreamBuffer d_output(cfg.ctx.stream);
    const PreImage* d_input = input;
    Image* d_out = output;
    if (!cfg.inputs_on_device) {
      if (const cudaError_t failed = checked(
              cudaMallocAsync(&d_alloc_input.ptr, input_bytes, cfg.ctx.stream),
              "cudaMallocAsync(&d_alloc_input, number_of_states * input_len * sizeof(PreImage), cfg.ctx.stream)",
              M31_HERE))
        return failed;
      if (const cudaError_t failed =
              checked(cudaMemcpyAsync(d_alloc_input.ptr, input, input_bytes, cudaMemcpyHostToDevice, cfg.ctx.stream),
                      "cudaMemcpyAsync( d_alloc_input, input, number_of_states * input_len * sizeof(PreImage), "
                      "cudaMemcpyHostToDevice, cfg.ctx.stream)",
                      M31_HERE))
        return failed;
      d_input = static_cast<const PreImage*>(d_alloc_input.ptr);
    }
    if (!cfg.outputs_on_device) {
      if (const cudaError_t failed =
              checked(cudaMallocAsync(&d_output.ptr, output_bytes, cfg.ctx.stream),
                      "cudaMallocAsync(&d_output, number_of_states * output_len * sizeof(Image), cfg.ctx.stream)",
                      M31_HERE))
        return failed;
      d_out = static_cast<Image*>(d_output.ptr);
    }
    cudaError_t launched;
    try {
      launched = run_hash_many_kernel(d_input, d_out, number_of_states, input_len, output_len, cfg.ctx);
    } catch (...) {
      // The queued input copy may still be reading the caller's buffer; the
      // caller may free it as soon as it sees the exception.
      (void)cudaStreamSynchronize(cfg.ctx.stream);
      throw;
    }
    if (const cudaError_t failed = checked(
            launched, "run_hash_many_kernel(d_input, d_output, number_of_states, input_len, output_len, cfg.ctx)",
            M31_HERE))
      return failed;
    if (!cfg.inputs_on_device) {
      if (const cudaError_t failed =
              checked(d_alloc_input.release(), "cudaFreeAsync(d_alloc_input, cfg.ctx.stream)", M31_HERE))
        return failed;
    }
    if (!cfg.outputs_on_device) {
      if (const cudaError_t failed =
              checked(cudaMemcpyAsync(output, d_output.ptr, output_bytes, cudaMemcpyDeviceToHost, cfg.ctx.stream),
                      "cudaMemcpyAsync( output, d_output, number_of_states * output_len * sizeof(Image), "
                      "cudaMemcpyDeviceToHost, cfg.ctx.stream)",
                      M31_HERE))
        return failed;
      if (const cudaError_t failed = checked(d_output.release(), "cudaFreeAsync(d_output, cfg.ctx.stream)", M31_HERE))
        return failed;
    }
    if (!cfg.asynchronous) {
      if (const cudaError_t failed =
              checked(cudaStreamSynchronize(cfg.ctx.stream), "cudaStreamSynchronize(cfg.ctx.stream)", M31_HERE))
        return failed;
    }
    return closing_check(M31_HERE);
  }
};

}  // namespace hash
