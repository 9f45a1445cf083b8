#include "api_call.h"

#include <array>
#include <atomic>
#include <mutex>
#include <vector>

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

// Both are trivially destructible, so calls made while the thread (or the
// process) shuts down still work.
thread_local cudaError_t t_pending = cudaSuccess;
thread_local std::vector<TraceEntry>* t_trace = nullptr;

}  // namespace

ApiCall::ApiCall(Op op)
    : entry_{op, cudaSuccess, 0, -1, dim3(0, 0, 0), dim3(0, 0, 0), nullptr}, imposed_(take_imposed(op)) {}

cudaError_t ApiCall::finish(cudaError_t result) {
  if (result != cudaSuccess) t_pending = result;
  return finish_query(result);
}

cudaError_t ApiCall::finish_query(cudaError_t result) {
  if (t_trace) {
    entry_.result = result;
    t_trace->push_back(entry_);
  }
  return result;
}

cudaError_t& pending_error() { return t_pending; }

void clear_injections() {
  Injections& s = injections();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (auto& armed : s.armed_by_op) armed.clear();
  s.armed.store(0, std::memory_order_release);
  s.sticky.store(cudaSuccess, std::memory_order_release);
}

void stop_thread_trace() {
  delete t_trace;
  t_trace = nullptr;
}

}  // namespace cpu_runtime::detail

namespace cpu_runtime::hooks {

void fail_next(Op op, cudaError_t code) { fail_next(op, code, 0); }

namespace {

void arm(Op op, cudaError_t code, unsigned skip, bool sticky) {
  detail::Injections& s = detail::injections();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.armed_by_op[static_cast<size_t>(op)].push_back(detail::Armed{skip, code, sticky});
  s.armed.fetch_add(1, std::memory_order_release);
}

}  // namespace

void fail_next(Op op, cudaError_t code, unsigned skip) { arm(op, code, skip, false); }

void set_sticky_at(Op op, cudaError_t code, unsigned skip) { arm(op, code, skip, true); }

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

}  // namespace cpu_runtime::hooks
