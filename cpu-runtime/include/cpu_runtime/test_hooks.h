// Test hooks of the CPU device: inject failures, trace runtime calls, inspect
// the allocation table and reset everything between tests. Only tests use it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cpu_runtime/runtime.h"

namespace cpu_runtime::hooks {

// The runtime operations that can be failed and that the trace records.
enum class Op {
  Malloc,
  Free,
  MallocAsync,
  FreeAsync,
  Memcpy,
  MemcpyAsync,
  Memset,
  Launch,
  StreamCreate,
  StreamDestroy,
  StreamSynchronize,
  DeviceSynchronize,
  GetLastError,
  PeekAtLastError,
  PointerGetAttributes,
  GetDeviceCount,
};

// The enumerator's name: "MallocAsync", "Launch", ...
CPU_RUNTIME_API const char* op_name(Op op);

// One traced call. For allocations `bytes` is the size; for copies `bytes` and
// `kind`; for launches the geometry; `result` is what the call returned.
// Fields a call has no value for are 0 (`kind` -1, grid and block 0 x 0 x 0).
struct TraceEntry {
  Op op;
  cudaError_t result;
  size_t bytes;
  int kind;
  dim3 grid;
  dim3 block;
  cudaStream_t stream;
};

// The next call of `op` (from any host thread) fails with `code` and does
// nothing else (a failing synchronisation still waits). Calls queue up: two
// calls fail the next two calls of `op`.
CPU_RUNTIME_API void fail_next(Op op, cudaError_t code);
// The same for a later call: the `skip` calls of `op` after this one run
// normally, the one after them fails (skip 0 is fail_next(op, code)).
CPU_RUNTIME_API void fail_next(Op op, cudaError_t code, unsigned skip);
// Puts the device into a sticky failure: every later call, cudaDeviceSynchronize
// and the error queries included, fails with `code` until reset().
CPU_RUNTIME_API void set_sticky(cudaError_t code);
// The device is lost in the middle of an operation: the call of `op` after
// `skip` more fails with `code` and puts the device into the sticky failure
// of set_sticky from that call on.
CPU_RUNTIME_API void set_sticky_at(Op op, cudaError_t code, unsigned skip);

// Starts recording the calling host thread's runtime calls (clearing earlier entries).
CPU_RUNTIME_API void start_trace();
// Stops recording and returns what was recorded.
CPU_RUNTIME_API std::vector<TraceEntry> stop_trace();
// The trace as op names, one per call, for compact assertions.
CPU_RUNTIME_API std::vector<std::string> trace_names(const std::vector<TraceEntry>& trace);

// Live device allocations and their total size, counting queued frees as done.
CPU_RUNTIME_API size_t live_allocations();
CPU_RUNTIME_API size_t live_bytes();

// Blocks released by cudaFreeAsync that the device keeps for a later
// allocation of the same size, and their total size. They are not live.
CPU_RUNTIME_API size_t cached_blocks();
CPU_RUNTIME_API size_t cached_bytes();
// The most bytes the cache keeps: min(512 MiB, physical memory / 8), or 0 in
// sanitizer builds, which keep no released block.
CPU_RUNTIME_API size_t cache_limit();

// Waits for all queued work, then clears injected failures, the sticky state,
// the trace, the calling thread's pending error and the per-thread switch,
// and returns the cached blocks to the host. Allocations are left alone, so a
// test can still see what leaked.
CPU_RUNTIME_API void reset();

}  // namespace cpu_runtime::hooks
