// Copies and fills. Every range is checked against the allocation table when
// the call is made; a range that is not what its kind says fails with
// cudaErrorInvalidValue and nothing is queued or touched.
#include <cstring>

#include "allocation_table.h"
#include "api_call.h"
#include "parallel_copy.h"
#include "scheduler.h"

using cpu_runtime::detail::AllocationTable;
using cpu_runtime::detail::ApiCall;
using cpu_runtime::detail::make_work;
using cpu_runtime::detail::Scheduler;
using cpu_runtime::detail::Ticket;
using cpu_runtime::hooks::Op;

namespace {

// A device side must lie inside one allocation; a host side must touch none.
bool side_is_valid(const void* p, size_t count, bool device) {
  const AllocationTable& table = AllocationTable::instance();
  return device ? table.holds_range(p, count) : table.is_host_range(p, count);
}

cudaError_t check_copy(void* dst, const void* src, size_t count, int kind) {
  bool dst_device = false;
  bool src_device = false;
  switch (kind) {
    case cudaMemcpyHostToHost:
      break;
    case cudaMemcpyHostToDevice:
      dst_device = true;
      break;
    case cudaMemcpyDeviceToHost:
      src_device = true;
      break;
    case cudaMemcpyDeviceToDevice:
      dst_device = src_device = true;
      break;
    case cudaMemcpyDefault:
      dst_device = AllocationTable::instance().contains(dst);
      src_device = AllocationTable::instance().contains(src);
      break;
    default:
      return cudaErrorInvalidValue;
  }
  if (count == 0) return cudaSuccess;
  if (!side_is_valid(dst, count, dst_device) || !side_is_valid(src, count, src_device)) return cudaErrorInvalidValue;
  return cudaSuccess;
}

// memmove semantics: overlapping ranges are the caller's mistake, but must
// not corrupt more than they name. A large copy is still one unit of stream
// work: it is done when every chunk is.
auto copy_work(void* dst, const void* src, size_t count) {
  return make_work([=] { cpu_runtime::detail::copy_bytes(dst, src, count); });
}

// An asynchronous copy up to this size runs on the calling thread when its
// stream has nothing pending: it takes about as long as handing it over would.
constexpr size_t kInlineCopyBytes = size_t{64} << 10;

// Synchronous operations run on the default stream, after all earlier work,
// and the call returns once they are done: with nothing pending, on the
// calling thread, whatever their size, since it waits for them anyway.
void run_on_default_stream(std::unique_ptr<cpu_runtime::detail::Work> work) {
  Ticket done;
  Scheduler::instance().enqueue(nullptr, std::move(work), &done, Scheduler::Place::inline_when_idle);
  Scheduler::wait(done);
}

}  // namespace

extern "C" {

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind) {
  ApiCall call(Op::Memcpy);
  call.set_bytes(count);
  call.set_kind(static_cast<int>(kind));
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (cudaError_t e = check_copy(dst, src, count, static_cast<int>(kind)); e != cudaSuccess) return call.finish(e);
  if (count != 0) run_on_default_stream(copy_work(dst, src, count));
  return call.finish(cudaSuccess);
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind, cudaStream_t stream) {
  ApiCall call(Op::MemcpyAsync);
  call.set_bytes(count);
  call.set_kind(static_cast<int>(kind));
  call.set_stream(stream);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (cudaError_t e = check_copy(dst, src, count, static_cast<int>(kind)); e != cudaSuccess) return call.finish(e);
  Scheduler& scheduler = Scheduler::instance();
  if (count == 0) return call.finish(scheduler.is_live(stream) ? cudaSuccess : cudaErrorInvalidResourceHandle);
  const auto place = count <= kInlineCopyBytes ? Scheduler::Place::inline_when_idle : Scheduler::Place::queue;
  return call.finish(scheduler.enqueue(stream, copy_work(dst, src, count), nullptr, place));
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  ApiCall call(Op::Memset);
  call.set_bytes(count);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (count == 0) return call.finish(cudaSuccess);
  if (!AllocationTable::instance().holds_range(devPtr, count)) return call.finish(cudaErrorInvalidValue);
  run_on_default_stream(make_work([=] { std::memset(devPtr, value, count); }));
  return call.finish(cudaSuccess);
}

}  // extern "C"
