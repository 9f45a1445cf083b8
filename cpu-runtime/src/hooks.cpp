// Test hooks: op names, the allocation counters and reset. Injection and
// tracing live with the per-call bookkeeping in api_call.cpp.
#include "allocation_table.h"
#include "api_call.h"
#include "block_cache.h"
#include "cpu_runtime/launch.h"
#include "cpu_runtime/test_hooks.h"
#include "scheduler.h"

namespace cpu_runtime::hooks {

const char* op_name(Op op) {
  switch (op) {
    case Op::Malloc:
      return "Malloc";
    case Op::Free:
      return "Free";
    case Op::MallocAsync:
      return "MallocAsync";
    case Op::FreeAsync:
      return "FreeAsync";
    case Op::Memcpy:
      return "Memcpy";
    case Op::MemcpyAsync:
      return "MemcpyAsync";
    case Op::Memset:
      return "Memset";
    case Op::Launch:
      return "Launch";
    case Op::StreamCreate:
      return "StreamCreate";
    case Op::StreamDestroy:
      return "StreamDestroy";
    case Op::StreamSynchronize:
      return "StreamSynchronize";
    case Op::DeviceSynchronize:
      return "DeviceSynchronize";
    case Op::GetLastError:
      return "GetLastError";
    case Op::PeekAtLastError:
      return "PeekAtLastError";
    case Op::PointerGetAttributes:
      return "PointerGetAttributes";
    case Op::GetDeviceCount:
      return "GetDeviceCount";
  }
  return "unknown";
}

std::vector<std::string> trace_names(const std::vector<TraceEntry>& trace) {
  std::vector<std::string> names;
  names.reserve(trace.size());
  for (const TraceEntry& e : trace) names.emplace_back(op_name(e.op));
  return names;
}

size_t live_allocations() { return detail::AllocationTable::instance().count(); }
size_t live_bytes() { return detail::AllocationTable::instance().bytes(); }
size_t cached_blocks() { return detail::BlockCache::instance().blocks(); }
size_t cached_bytes() { return detail::BlockCache::instance().bytes(); }
size_t cache_limit() { return detail::BlockCache::instance().limit(); }

void reset() {
  detail::Scheduler::instance().synchronize_device();
  detail::clear_injections();
  detail::stop_thread_trace();
  detail::pending_error() = cudaSuccess;
  set_per_thread_execution(false);
  // After the synchronisation: every queued release has reached the cache.
  detail::BlockCache::instance().clear();
}

}  // namespace cpu_runtime::hooks
