// Kernel launch on the CPU device: the arguments are captured by value,
// converted to the kernel's parameter types, and the launch is queued on the
// stream like any other work. When it runs, its blocks are spread over the
// worker pool; each block runs on one host thread at a time. A small launch
// of a kernel with a block body, on a stream with nothing pending, runs at
// once on the launching thread instead (see enqueue_launch).
#pragma once

#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include "cpu_runtime/runtime.h"

namespace cpu_runtime {

// One queued launch, with its kernel and arguments erased. The runtime sets
// blockIdx, blockDim and gridDim of the calling host thread before each
// run_block call.
class LaunchBody {
 public:
  virtual ~LaunchBody() = default;
  virtual void run_block() = 0;
  // True when the blocks compute from the arguments alone and never wait for
  // the host or for other work, so the launch may run before the call that
  // made it returns. A body that may wait (for a flag the host sets later)
  // keeps the default.
  virtual bool computes_only() const { return false; }
};

// Checks the geometry as the real runtime does (a failure becomes the calling
// thread's pending error, and nothing is queued) and queues the launch. A
// launch of at most kInlineLaunchThreads GPU threads whose body computes_only()
// runs on the calling thread when its stream, and the streams it orders
// after, have nothing pending: handing it to the stream's worker would cost
// more than running it. Its place in the stream's order is the same.
constexpr unsigned long long kInlineLaunchThreads = 256;
CPU_RUNTIME_API void enqueue_launch(dim3 grid, dim3 block, size_t shared_mem_bytes, cudaStream_t stream,
                                    std::unique_ptr<LaunchBody> body);

// When set, every launch runs thread by thread even if its kernel brings a
// block-level body; used to compare the two paths.
CPU_RUNTIME_API void set_per_thread_execution(bool on);
CPU_RUNTIME_API bool per_thread_execution();

// Number of host threads that run the blocks of one launch, the thread that
// runs the launch included (so 1 runs every block on the stream's own
// thread); 0 restores the default: M31_CPU_WORKERS when it holds a count,
// else one per CPU in the process's affinity mask.
CPU_RUNTIME_API void set_worker_count(unsigned n);
CPU_RUNTIME_API unsigned worker_count();

// Marker for kernels that have no block-level CPU body.
struct no_block_body {};

// Runs every GPU thread of the current block in order, with its threadIdx
// set: kernel(args...) once per thread. The per-thread path of a launch, and
// of block bodies that hand a block back to it.
template <class... Params, class... Args>
void run_threads(void (*kernel)(Params...), const Args&... args) {
  const dim3 dim = blockDim;
  for (unsigned z = 0; z < dim.z; ++z)
    for (unsigned y = 0; y < dim.y; ++y)
      for (unsigned x = 0; x < dim.x; ++x) {
        threadIdx = uint3{x, y, z};
        kernel(args...);
      }
}

namespace detail {

template <class BlockBody, class... Params>
class KernelLaunch final : public LaunchBody {
 public:
  template <class... Args>
  KernelLaunch(void (*kernel)(Params...), bool per_thread, Args&&... args)
      : kernel_(kernel), per_thread_(per_thread), args_(std::forward<Args>(args)...) {}

  // A block body is the CPU device's own code for the kernel: pure computation.
  bool computes_only() const override { return !std::is_same_v<BlockBody, no_block_body>; }

  void run_block() override {
    if constexpr (!std::is_same_v<BlockBody, no_block_body>) {
      if (!per_thread_) {
        std::apply([](const auto&... a) { BlockBody::run_block(a...); }, args_);
        return;
      }
    }
    std::apply([this](const auto&... a) { run_threads(kernel_, a...); }, args_);
  }

 private:
  void (*kernel_)(Params...);
  bool per_thread_;
  std::tuple<Params...> args_;
};

}  // namespace detail

// Queues `kernel` over grid x block on `stream`. BlockBody, when given, is a
// type with a static run_block(const Params&...) that computes a whole block
// at once with exactly the per-thread semantics of the kernel.
template <class BlockBody = no_block_body, class... Params, class... Args>
void launch(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_mem_bytes, cudaStream_t stream,
            Args&&... args) {
  static_assert(sizeof...(Params) == sizeof...(Args), "kernel argument count mismatch");
  static_assert((std::is_trivially_copyable_v<Params> && ...), "kernel parameters must be trivially copyable");
  enqueue_launch(grid, block, shared_mem_bytes, stream,
                 std::make_unique<detail::KernelLaunch<BlockBody, Params...>>(kernel, per_thread_execution(),
                                                                             std::forward<Args>(args)...));
}

}  // namespace cpu_runtime
