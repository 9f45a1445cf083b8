// The test hooks, all in this file: failures injected into the next call of
// an operation, the sticky device state, the per-thread trace of runtime
// calls, the allocation counters and reset. Every public call meets them
// through ApiCall (api_call.cpp), which asks take_imposed() for a failure
// to impose and hands its finished entry to trace_call().
#include <array>
#include <atomic>
#include <mutex>
#include <vector>

#include "allocation_table.h"
#include "api_call.h"
#include "block_cache.h"
#include "cpu_runtime/launch.h"
#include "cpu_runtime/test_hooks.h"
#include "scheduler.h"

namespace cpu_runtime::detail {
namespace {

using hooks::Op;
using hooks::TraceEntry;

constexpr size_t kOpCount = static_cast<size_t>(Op::GetDeviceCount) + 1;

// A failure armed by fail_next (or set_sticky_at, which makes it sticky): it
// hits the call of its op after `skip` more.
struct Armed {
  unsigned skip;
  cudaError_t code;
  bool sticky;
};

// Failures armed by fail_next (per op, in the order they were armed) and the
// sticky code. The counters let ordinary calls skip the lock.
struct Injections {
  std::mutex mutex;
  std::array<std::vector<Armed>, kOpCount> armed_by_op;
  std::atomic<unsigned> armed{0};
  std::atomic<int> sticky{cudaSuccess};
};

// Never destroyed: calls made from static destructors at exit still find it.
Injections& injections() {
  static Injections* state = new Injections;
  return *state;
}

// Trivially destructible, so calls made while the thread (or the process)
// shuts down still work.
thread_local std::vector<TraceEntry>* t_trace = nullptr;

void stop_thread_trace() {
  delete t_trace;
  t_trace = nullptr;
}

void arm(Op op, cudaError_t code, unsigned skip, bool sticky) {
  Injections& s = injections();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.armed_by_op[static_cast<size_t>(op)].push_back(Armed{skip, code, sticky});
  s.armed.fetch_add(1, std::memory_order_release);
}

void clear_injections() {
  Injections& s = injections();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& armed : s.armed_by_op) armed.clear();
  s.armed.store(0, std::memory_order_release);
  s.sticky.store(cudaSuccess, std::memory_order_release);
}

}  // namespace

cudaError_t take_imposed(Op op) {
  Injections& s = injections();
  if (int sticky = s.sticky.load(std::memory_order_acquire); sticky != cudaSuccess)
    return static_cast<cudaError_t>(sticky);
  if (s.armed.load(std::memory_order_acquire) == 0) return cudaSuccess;
  std::lock_guard<std::mutex> lock(s.mutex);
  auto& armed = s.armed_by_op[static_cast<size_t>(op)];
  // The first failure due now takes this call; failures due at the same call
  // move on to the following ones, and the others count this call.
  cudaError_t code = cudaSuccess;
  for (auto it = armed.begin(); it != armed.end(); ++it) {
    if (it->skip == 0) {
      code = it->code;
      if (it->sticky) s.sticky.store(code, std::memory_order_release);
      armed.erase(it);
      s.armed.fetch_sub(1, std::memory_order_release);
      break;
    }
  }
  for (Armed& a : armed)
    if (a.skip > 0) --a.skip;
  return code;
}

void trace_call(const TraceEntry& entry) {
  if (t_trace) t_trace->push_back(entry);
}

}  // namespace cpu_runtime::detail

namespace cpu_runtime::hooks {

void fail_next(Op op, cudaError_t code) { detail::arm(op, code, 0, false); }
void fail_next(Op op, cudaError_t code, unsigned skip) { detail::arm(op, code, skip, false); }
void set_sticky_at(Op op, cudaError_t code, unsigned skip) { detail::arm(op, code, skip, true); }
void set_sticky(cudaError_t code) { detail::injections().sticky.store(code, std::memory_order_release); }

void start_trace() {
  if (detail::t_trace)
    detail::t_trace->clear();
  else
    detail::t_trace = new std::vector<TraceEntry>;
}

std::vector<TraceEntry> stop_trace() {
  std::vector<TraceEntry> trace;
  if (detail::t_trace) trace = std::move(*detail::t_trace);
  detail::stop_thread_trace();
  return trace;
}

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
