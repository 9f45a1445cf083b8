#include "api_call.h"

namespace cpu_runtime::detail {
namespace {

// Trivially destructible, so calls made while the thread (or the process)
// shuts down still work.
thread_local cudaError_t t_pending = cudaSuccess;

}  // namespace

ApiCall::ApiCall(hooks::Op op)
    : entry_{op, cudaSuccess, 0, -1, dim3(0, 0, 0), dim3(0, 0, 0), nullptr}, imposed_(take_imposed(op)) {}

cudaError_t ApiCall::finish(cudaError_t result) {
  if (result != cudaSuccess) t_pending = result;
  return finish_query(result);
}

cudaError_t ApiCall::finish_query(cudaError_t result) {
  entry_.result = result;
  trace_call(entry_);
  return result;
}

cudaError_t& pending_error() { return t_pending; }

}  // namespace cpu_runtime::detail
