// The sponge-hasher interface and its batch flow: hash_many stages host data
// to the device when asked (unless the device reads host memory in place),
// runs the derived hasher's batch kernel, brings the digests back and waits
// for the stream unless the call is asynchronous. A synchronous call that
// moves host data of at least two chunks goes in chunks over two streams of
// its own, so that copies overlap kernels.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>

#include "gpu-utils/byte_size.h"
#include "gpu-utils/device_context.h"
#include "gpu-utils/error.h"
#include "gpu-utils/host_access.h"
#include "gpu-utils/owned_streams.h"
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
  // Virtual, as the class has virtual operations: a hasher destroyed through
  // this interface releases what the derived class owns.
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
                        uint32_t output_len, const SpongeConfig& requested) const {
    // A state holds `width` lanes; longer records would run past it.
    if (input_len > width || output_len > width) {
      const std::string message = "input_len " + std::to_string(input_len) + " and output_len " +
                                  std::to_string(output_len) + " must not exceed the width " + std::to_string(width);
      argument_error(message.c_str(), "hash_many", M31_HERE);
    }
    // Checked sizes: a product that wraps would size a small buffer.
    uint64_t input_bytes = 0;
    uint64_t output_bytes = 0;
    const auto too_large = [&](const char* len_name, uint32_t len, size_t element) {
      return "number_of_states " + std::to_string(number_of_states) + " x " + len_name + " " + std::to_string(len) +
             " x " + std::to_string(element) + " bytes do not fit in 64 bits";
    };
    if (!gpu::product_fits({number_of_states, input_len, sizeof(PreImage)}, &input_bytes))
      argument_error(too_large("input_len", input_len, sizeof(PreImage)).c_str(), "hash_many", M31_HERE);
    if (!gpu::product_fits({number_of_states, output_len, sizeof(Image)}, &output_bytes))
      argument_error(too_large("output_len", output_len, sizeof(Image)).c_str(), "hash_many", M31_HERE);
    const SpongeConfig cfg = without_staging(input, output, requested);
    if (const uint64_t chunk = states_per_chunk(input_len, output_len, cfg); chunk < number_of_states)
      return hash_many_in_chunks(input, output, number_of_states, input_len, output_len, cfg, uint32_t(chunk));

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

  // Host bytes a chunk of the chunked flow moves, at least.
  static constexpr uint64_t kChunkBytes = uint64_t(4) << 20;

 private:
  // `cfg` with each host buffer that kernels read or write in place counted
  // as device memory, so that it gets no staging copy: the same result with
  // the same failures. A null buffer, and one the runtime knows as device
  // memory, keep the staging steps, which refuse them as before (the
  // allocation for the batch, or the copy's check).
  static SpongeConfig without_staging(const PreImage* input, const Image* output, const SpongeConfig& cfg) {
    SpongeConfig flow = cfg;
    if ((cfg.inputs_on_device && cfg.outputs_on_device) || !gpu::kernels_access_host_memory()) return flow;
    const auto in_place = [](const void* p) { return p != nullptr && device_context::get_cuda_device(p) < 0; };
    flow.inputs_on_device = cfg.inputs_on_device || in_place(input);
    flow.outputs_on_device = cfg.outputs_on_device || in_place(output);
    return flow;
  }

  // States per chunk of a call that takes the chunked flow: a synchronous
  // call with host input or output. A multiple of 128 states, so that every
  // chunk starts as aligned as the batch; UINT64_MAX when the call moves no
  // host data or waits for nothing.
  static uint64_t states_per_chunk(uint32_t input_len, uint32_t output_len, const SpongeConfig& cfg) {
    const uint64_t bytes_per_state = sizeof(PreImage) * (cfg.inputs_on_device ? 0 : input_len) +
                                     sizeof(Image) * (cfg.outputs_on_device ? 0 : output_len);
    if (cfg.asynchronous || bytes_per_state == 0) return UINT64_MAX;
    const uint64_t states = kChunkBytes / bytes_per_state;
    return states < 128 ? 128 : states / 128 * 128;
  }

  // The batch in chunks of `chunk` states over two streams of the call's
  // own: chunk i goes to stream i mod 2 (input buffer and copy in, output
  // buffer, kernel, release of the input), and the copy back of chunk i - 1
  // is queued after the kernel of chunk i. Copy i + 1 then overlaps kernel i
  // and the copy back of i - 1, also where a copy from pageable memory
  // holds the calling thread until it is done. The streams are ordered after
  // nothing, so the call first waits for the work queued on cfg.ctx.stream;
  // it ends by waiting for both streams, as a synchronous call does.
  cudaError_t hash_many_in_chunks(const PreImage* input, Image* output, uint32_t number_of_states,
                                  uint32_t input_len, uint32_t output_len, const SpongeConfig& cfg,
                                  uint32_t chunk) const {
    if (const cudaError_t failed =
            checked(cudaStreamSynchronize(cfg.ctx.stream), "cudaStreamSynchronize(cfg.ctx.stream)", M31_HERE))
      return failed;
    gpu::OwnedStreams<2> streams;
    for (cudaStream_t& s : streams.stream)
      if (const cudaError_t failed = checked(cudaStreamCreate(&s), "cudaStreamCreate(&stream)", M31_HERE))
        return failed;
    gpu::StreamBuffer d_input[2] = {gpu::StreamBuffer(streams.stream[0]), gpu::StreamBuffer(streams.stream[1])};
    gpu::StreamBuffer d_output[2] = {gpu::StreamBuffer(streams.stream[0]), gpu::StreamBuffer(streams.stream[1])};
    const uint32_t chunks = number_of_states / chunk + (number_of_states % chunk != 0);
    const auto first_of = [&](uint32_t i) { return uint64_t(i) * chunk; };
    const auto count_of = [&](uint32_t i) {
      return uint32_t(std::min<uint64_t>(chunk, number_of_states - first_of(i)));
    };
    // A chunk's device buffer on the stream of its parity.
    const auto allocate = [&](gpu::StreamBuffer& buffer, uint64_t bytes, int k, const char* call) {
      return checked(cudaMallocAsync(&buffer.ptr, bytes, streams.stream[k]), call, M31_HERE);
    };
    for (uint32_t i = 0; i <= chunks; ++i) {
      if (i < chunks) {
        const int k = int(i % 2);
        const uint64_t first = first_of(i);
        const uint32_t count = count_of(i);
        const PreImage* d_in = input + first * input_len;
        Image* d_out = output + first * output_len;
        if (!cfg.inputs_on_device) {
          const uint64_t bytes = uint64_t(count) * input_len * sizeof(PreImage);
          if (const cudaError_t failed = allocate(d_input[k], bytes, k,
                                                  "cudaMallocAsync(&d_alloc_input, chunk_states * input_len * "
                                                  "sizeof(PreImage), stream)"))
            return failed;
          if (const cudaError_t failed = checked(
                  cudaMemcpyAsync(d_input[k].ptr, d_in, bytes, cudaMemcpyHostToDevice, streams.stream[k]),
                  "cudaMemcpyAsync( d_alloc_input, input + first * input_len, chunk_states * input_len * "
                  "sizeof(PreImage), cudaMemcpyHostToDevice, stream)",
                  M31_HERE))
            return failed;
          d_in = static_cast<const PreImage*>(d_input[k].ptr);
        }
        if (!cfg.outputs_on_device) {
          const uint64_t bytes = uint64_t(count) * output_len * sizeof(Image);
          if (const cudaError_t failed = allocate(d_output[k], bytes, k,
                                                  "cudaMallocAsync(&d_output, chunk_states * output_len * "
                                                  "sizeof(Image), stream)"))
            return failed;
          d_out = static_cast<Image*>(d_output[k].ptr);
        }
        const device_context::DeviceContext ctx{streams.stream[k], cfg.ctx.device_id, cfg.ctx.reserved_handle};
        if (const cudaError_t failed =
                checked(run_hash_many_kernel(d_in, d_out, count, input_len, output_len, ctx),
                        "run_hash_many_kernel(d_input, d_output, chunk_states, input_len, output_len, ctx)", M31_HERE))
          return failed;
        if (!cfg.inputs_on_device) {
          if (const cudaError_t failed =
                  checked(d_input[k].release(), "cudaFreeAsync(d_alloc_input, stream)", M31_HERE))
            return failed;
        }
      }
      if (i > 0 && !cfg.outputs_on_device) {
        const uint32_t j = i - 1;
        const int k = int(j % 2);
        if (const cudaError_t failed =
                checked(cudaMemcpyAsync(output + first_of(j) * output_len, d_output[k].ptr,
                                        uint64_t(count_of(j)) * output_len * sizeof(Image), cudaMemcpyDeviceToHost,
                                        streams.stream[k]),
                        "cudaMemcpyAsync( output + first * output_len, d_output, chunk_states * output_len * "
                        "sizeof(Image), cudaMemcpyDeviceToHost, stream)",
                        M31_HERE))
          return failed;
        if (const cudaError_t failed = checked(d_output[k].release(), "cudaFreeAsync(d_output, stream)", M31_HERE))
          return failed;
      }
    }
    for (int k = 0; k < 2; ++k) {
      if (const cudaError_t failed =
              checked(cudaStreamSynchronize(streams.stream[k]), "cudaStreamSynchronize(stream)", M31_HERE))
        return failed;
      if (const cudaError_t failed = checked(streams.destroy(k), "cudaStreamDestroy(stream)", M31_HERE))
        return failed;
    }
    return closing_check(M31_HERE);
  }
};

}  // namespace hash
