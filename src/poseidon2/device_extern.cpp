// The C interface of the backend's streams and device memory: thin checked
// calls of the runtime the library was built for, so a caller of the cpu
// backend, whose runtime is private, can still keep data on its device.
#include <cstdint>

#include "c_boundary.h"
#include "gpu-utils/error.h"
#include "gpu-utils/runtime.h"
#include "m31_poseidon2/m31_poseidon2.h"

// Runs the body of each entry as a lambda inside c_boundary::call, so a runtime status or a
// refused argument reaches the caller as a plain result code. The calls that hand back a stream or
// a block fill a local first and write the caller's slot only on success. Nothing is kept here
// between calls: the caller owns what it was given until it passes it to the matching destroy or
// free.
static_assert(int(M31_COPY_HOST_TO_DEVICE) == int(cudaMemcpyHostToDevice) &&
                  int(M31_COPY_DEVICE_TO_HOST) == int(cudaMemcpyDeviceToHost) &&
                  int(M31_COPY_DEVICE_TO_DEVICE) == int(cudaMemcpyDeviceToDevice),
              "copy kinds are the runtime's");

extern "C" {

M31_API int32_t m31_stream_create(void** stream_out) {
  const char* const function = "m31_stream_create";
  return c_boundary::call(function, [&]() -> int32_t {
    // Tested before the stream exists: with a null slot the new handle could not be handed over,
    // and nobody could destroy it.
    c_boundary::require(stream_out, "stream_out", function, M31_HERE);
    cudaStream_t stream{};
    if (const cudaError_t failed = checked(cudaStreamCreate(&stream), "cudaStreamCreate(&stream)", M31_HERE))
      return failed;
    *stream_out = stream;
    return cudaSuccess;
  });
}

M31_API int32_t m31_stream_destroy(void* stream) {
  return c_boundary::call("m31_stream_destroy", [&]() -> int32_t {
    const cudaStream_t s = static_cast<cudaStream_t>(stream);
    // Waits for the work already queued, so none of it still uses the caller's buffers once this
    // returns. If the wait fails, its code is returned and the stream is not destroyed.
    if (const cudaError_t failed = checked(cudaStreamSynchronize(s), "cudaStreamSynchronize(stream)", M31_HERE))
      return failed;
    return checked(cudaStreamDestroy(s), "cudaStreamDestroy(stream)", M31_HERE);
  });
}

M31_API int32_t m31_stream_synchronize(void* stream) {
  return c_boundary::call("m31_stream_synchronize", [&]() -> int32_t {
    return checked(cudaStreamSynchronize(static_cast<cudaStream_t>(stream)), "cudaStreamSynchronize(stream)",
                   M31_HERE);
  });
}

M31_API int32_t m31_device_malloc(void** pointer_out, uint64_t bytes) {
  const char* const function = "m31_device_malloc";
  return c_boundary::call(function, [&]() -> int32_t {
    c_boundary::require(pointer_out, "pointer_out", function, M31_HERE);
    void* p = nullptr;
    if (const cudaError_t failed = checked(cudaMalloc(&p, bytes), "cudaMalloc(&pointer, bytes)", M31_HERE))
      return failed;
    *pointer_out = p;
    return cudaSuccess;
  });
}

M31_API int32_t m31_device_free(void* pointer) {
  return c_boundary::call("m31_device_free",
                          [&]() -> int32_t { return checked(cudaFree(pointer), "cudaFree(pointer)", M31_HERE); });
}

M31_API int32_t m31_memcpy(void* dst, const void* src, uint64_t bytes, int32_t kind) {
  const char* const function = "m31_memcpy";
  return c_boundary::call(function, [&]() -> int32_t {
    // Only the three kinds of the C header pass. The runtime's own 0 (host to host) and 4
    // (direction inferred from the pointers) are refused here.
    if (kind != M31_COPY_HOST_TO_DEVICE && kind != M31_COPY_DEVICE_TO_HOST && kind != M31_COPY_DEVICE_TO_DEVICE) {
      argument_error(("Invalid kind: must be 1, 2 or 3, is " + std::to_string(kind)).c_str(), function, M31_HERE);
    }
    // The cast needs no table because the assertion at the top ties the values together.
    return checked(cudaMemcpy(dst, src, bytes, static_cast<cudaMemcpyKind>(kind)),
                   "cudaMemcpy(dst, src, bytes, kind)", M31_HERE);
  });
}

}  // extern "C"
