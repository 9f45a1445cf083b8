// Bookkeeping shared by every public runtime call: the failure the test hooks
// impose on it, the calling thread's pending error and the call's trace entry.
#pragma once

#include <cstddef>

#include "cpu_runtime/runtime.h"
#include "cpu_runtime/test_hooks.h"

namespace cpu_runtime::detail {

// One public call in progress. Constructing it consumes an injected failure of
// its op (or picks up the sticky code); finish() records the result.
class ApiCall {
 public:
  explicit ApiCall(hooks::Op op);
  ApiCall(const ApiCall&) = delete;
  ApiCall& operator=(const ApiCall&) = delete;

  // The code a hook forces on this call, or cudaSuccess when the call runs normally.
  cudaError_t imposed() const { return imposed_; }

  void set_bytes(size_t bytes) { entry_.bytes = bytes; }
  void set_kind(int kind) { entry_.kind = kind; }
  void set_stream(cudaStream_t stream) { entry_.stream = stream; }
  void set_geometry(dim3 grid, dim3 block) {
    entry_.grid = grid;
    entry_.block = block;
  }

  // Makes a failing result the thread's pending error, traces the call and
  // returns the result.
  cudaError_t finish(cudaError_t result);
  // Traces the call only: the error queries manage the pending error themselves.
  cudaError_t finish_query(cudaError_t result);

 private:
  hooks::TraceEntry entry_;
  cudaError_t imposed_;
};

// The calling host thread's pending error.
cudaError_t& pending_error();

// Defined with the test hooks (hooks.cpp). The failure imposed on a call of
// `op` (an armed one it consumes, or the sticky code), cudaSuccess when none;
// and the recording of a finished call in the calling thread's trace.
cudaError_t take_imposed(hooks::Op op);
void trace_call(const hooks::TraceEntry& entry);

}  // namespace cpu_runtime::detail
