// Kernel launches: the geometry check, the queued launch and the coordinates
// each host thread sees while it runs a block.
#include "cpu_runtime/launch.h"

#include <atomic>

#include "api_call.h"
#include "block_pool.h"
#include "scheduler.h"

// Thread-local, so blocks running at the same time on different host threads each see their own
// coordinates. Until something sets them, a thread sees index 0 in a 1x1x1 block and grid.
CPU_RUNTIME_API thread_local uint3 threadIdx{0, 0, 0};
CPU_RUNTIME_API thread_local uint3 blockIdx{0, 0, 0};
CPU_RUNTIME_API thread_local dim3 blockDim{1, 1, 1};
CPU_RUNTIME_API thread_local dim3 gridDim{1, 1, 1};

namespace cpu_runtime {
namespace {

// Relaxed access is enough because no other data is published through this flag.
std::atomic<bool> g_per_thread{false};

// The limits of the real runtime on every current device.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kMaxBlockX = 1024;
constexpr unsigned kMaxBlockY = 1024;
constexpr unsigned kMaxBlockZ = 64;
constexpr unsigned kMaxGridX = 0x7fffffffu;
constexpr unsigned kMaxGridYZ = 65535;

// Each block dimension may be within its limit while the product is not: 64 x 32 x 1 is 2048
// threads and is refused. Rejecting zeros also keeps the division in enqueue_launch valid.
bool valid_geometry(dim3 grid, dim3 block) {
  if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0) return false;
  if (block.x > kMaxBlockX || block.y > kMaxBlockY || block.z > kMaxBlockZ) return false;
  if (uint64_t{block.x} * block.y * block.z > kMaxThreadsPerBlock) return false;
  return grid.x <= kMaxGridX && grid.y <= kMaxGridYZ && grid.z <= kMaxGridYZ;
}

}  // namespace

// On failure nothing runs, and the body is destroyed with its owner; the caller learns of it only
// through what call.finish records.
void enqueue_launch(dim3 grid, dim3 block, size_t shared_mem_bytes, cudaStream_t stream,
                    std::unique_ptr<LaunchBody> body) {
  detail::ApiCall call(hooks::Op::Launch);
  call.set_geometry(grid, block);
  call.set_stream(stream);
  call.set_bytes(shared_mem_bytes);
  if (call.imposed() != cudaSuccess) {
    call.finish(call.imposed());
    return;
  }
  if (!valid_geometry(grid, block)) {
    call.finish(cudaErrorInvalidConfiguration);
    return;
  }
  // The kernels of this device use no shared memory, so shared_mem_bytes only
  // goes into the trace.
  const uint64_t blocks = uint64_t{grid.x} * grid.y * grid.z;
  const uint64_t block_threads = uint64_t{block.x} * block.y * block.z;
  // Dividing avoids overflow: the largest valid grid has nearly 2^63 blocks, so multiplying by
  // 1024 threads would not fit in 64 bits. Rounding down does not change the outcome, since blocks
  // is whole.
  const bool small = blocks <= kInlineLaunchThreads / block_threads;
  // This has to read body before the lambda below moves it away.
  const auto place =
      body->computes_only() && small ? detail::Scheduler::Place::inline_when_idle : detail::Scheduler::Place::queue;
  // The closure owns the body and copies both dimensions, so the launch can outlive this call.
  auto work = detail::make_work(
      [grid, block, body = std::move(body)] { detail::BlockPool::instance().run(grid, block, *body); });
  const cudaError_t queued = detail::Scheduler::instance().enqueue(stream, std::move(work), nullptr, place);
  // Only a launch that was accepted and is not small rouses the pool; a small one skips this even
  // when it was queued.
  if (queued == cudaSuccess && !small) detail::BlockPool::instance().rouse(blocks);
  call.finish(queued);
}

void set_per_thread_execution(bool on) { g_per_thread.store(on, std::memory_order_relaxed); }
bool per_thread_execution() { return g_per_thread.load(std::memory_order_relaxed); }

void set_worker_count(unsigned n) { detail::BlockPool::instance().set_workers(n); }
unsigned worker_count() { return detail::BlockPool::instance().workers(); }

}  // namespace cpu_runtime
