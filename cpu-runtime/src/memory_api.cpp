// Allocation, release and pointer queries of device memory.
#include "allocation_table.h"
#include "api_call.h"
#include "device_memory.h"
#include "scheduler.h"

using cpu_runtime::detail::AllocationTable;
using cpu_runtime::detail::ApiCall;
using cpu_runtime::detail::make_work;
using cpu_runtime::detail::recycle_device;
using cpu_runtime::detail::release_device;
using cpu_runtime::detail::Scheduler;
using cpu_runtime::detail::Ticket;
using cpu_runtime::hooks::Op;

extern "C" {

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  ApiCall call(Op::Malloc);
  call.set_bytes(size);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  return call.finish(cpu_runtime::detail::allocate_device(devPtr, size));
}

// The block is usable by all later work, so it is allocated at once; the
// stream only has to exist.
cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream) {
  ApiCall call(Op::MallocAsync);
  call.set_bytes(size);
  call.set_stream(stream);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (!Scheduler::instance().is_live(stream)) return call.finish(cudaErrorInvalidResourceHandle);
  return call.finish(cpu_runtime::detail::allocate_device(devPtr, size));
}

// Work queued earlier may still use the block, so the release runs on the
// default stream (after everything queued so far) and the call waits for it,
// as the real cudaFree synchronises. The block goes back to the host rather
// than to the cache: cudaFree is how a caller gives memory back for good, and
// a synchronising call is no hot path that reuse would speed up.
cudaError_t cudaFree(void* devPtr) {
  ApiCall call(Op::Free);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (devPtr == nullptr) return call.finish(cudaSuccess);
  size_t size = 0;
  if (!AllocationTable::instance().take(devPtr, &size)) return call.finish(cudaErrorInvalidValue);
  call.set_bytes(size);
  Ticket done;
  Scheduler::instance().enqueue(nullptr, make_work([devPtr] { release_device(devPtr); }), &done,
                                Scheduler::Place::inline_when_idle);
  Scheduler::wait(done);
  return call.finish(cudaSuccess);
}

// The block leaves the table at once, so a second free of it fails here and
// now; when the stream reaches the release, the memory goes to the cache of
// released blocks (or back to the host when the cache does not keep it).
cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream) {
  ApiCall call(Op::FreeAsync);
  call.set_stream(stream);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (devPtr == nullptr) return call.finish(cudaSuccess);
  Scheduler& scheduler = Scheduler::instance();
  if (!scheduler.is_live(stream)) return call.finish(cudaErrorInvalidResourceHandle);
  AllocationTable& table = AllocationTable::instance();
  size_t size = 0;
  if (!table.take(devPtr, &size)) return call.finish(cudaErrorInvalidValue);
  call.set_bytes(size);
  // Handing a block to the cache is quick: with nothing pending it is done here.
  const cudaError_t queued = scheduler.enqueue(stream, make_work([devPtr, size] { recycle_device(devPtr, size); }),
                                               nullptr, Scheduler::Place::inline_when_idle);
  // The stream was destroyed in between: the block stays allocated.
  if (queued != cudaSuccess) table.insert(devPtr, size);
  return call.finish(queued);
}

// Host memory (and null) is unregistered and belongs to no device: device is
// cudaInvalidDeviceId (-2).
cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr) {
  ApiCall call(Op::PointerGetAttributes);
  if (call.imposed() != cudaSuccess) return call.finish(call.imposed());
  if (!attributes) return call.finish(cudaErrorInvalidValue);
  if (AllocationTable::instance().contains(ptr)) {
    *attributes = cudaPointerAttributes{cudaMemoryTypeDevice, 0, const_cast<void*>(ptr), nullptr};
  } else {
    *attributes = cudaPointerAttributes{cudaMemoryTypeUnregistered, -2, nullptr, nullptr};
  }
  return call.finish(cudaSuccess);
}

}  // extern "C"
