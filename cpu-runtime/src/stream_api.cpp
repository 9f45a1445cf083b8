// Streams, synchronisation and the device count.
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

}  // extern "C"
