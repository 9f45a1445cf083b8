// Streams, synchronisation, the device count and the device attribute.
#include "api_call.h"
#include "scheduler.h"

using cpu_runtime::detail::ApiCall;
using cpu_runtime::detail::Scheduler;
using cpu_runtime::hooks::Op;

extern "C" {

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
  ApiCall call(Op::StreamCreate);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (!stream) return call.finish(cudaErrorInvalidValue);
  const cudaError_t result = Scheduler::instance().create(stream);
  call.set_stream(*stream);
  return call.finish(result);
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
  ApiCall call(Op::StreamDestroy);
  call.set_stream(stream);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  return call.finish(Scheduler::instance().destroy(stream));
}

// A synchronisation that fails (an injected or sticky failure) still waits:
// callers react to a failure by releasing memory that queued work may use.
cudaError_t cudaStreamSynchronize(cudaStream_t stream) {
  ApiCall call(Op::StreamSynchronize);
  call.set_stream(stream);
  const cudaError_t waited = Scheduler::instance().synchronize(stream);
  return call.finish(call.imposed() != cudaSuccess ? call.imposed() : waited);
}

cudaError_t cudaDeviceSynchronize(void) {
  ApiCall call(Op::DeviceSynchronize);
  Scheduler::instance().synchronize_device();
  return call.finish(call.imposed());
}

cudaError_t cudaGetDeviceCount(int* count) {
  ApiCall call(Op::GetDeviceCount);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (!count) return call.finish(cudaErrorInvalidValue);
  *count = 1;
  return call.finish(cudaSuccess);
}

// Kernels run on the host threads, so host memory is device memory to them.
// Not traced and never failed by the hooks: a query that changes nothing.
cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device) {
  cudaError_t result = cudaSuccess;
  if (!value || attr != cudaDevAttrPageableMemoryAccess)
    result = cudaErrorInvalidValue;
  else if (device != 0)
    result = cudaErrorInvalidDevice;
  else
    *value = 1;
  if (result != cudaSuccess) cpu_runtime::detail::pending_error() = result;
  return result;
}

}  // extern "C"
