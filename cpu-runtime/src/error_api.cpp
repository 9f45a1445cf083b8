// The pending-error queries. A failure imposed on a query is recorded like any
// other failure; the sticky state makes both queries return its code and keep it.
#include "api_call.h"

using cpu_runtime::detail::ApiCall;
using cpu_runtime::detail::pending_error;
using cpu_runtime::hooks::Op;

extern "C" {

cudaError_t cudaGetLastError(void) {
  ApiCall call(Op::GetLastError);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  cudaError_t pending = pending_error();
  pending_error() = cudaSuccess;
  return call.finish_query(pending);
}

cudaError_t cudaPeekAtLastError(void) {
  ApiCall call(Op::PeekAtLastError);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  return call.finish_query(pending_error());
}

}  // extern "C"
