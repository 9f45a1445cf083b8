// Every kernel launch of the project goes through launch_kernel: the
// toolchain's launch under nvcc, the CPU device's launcher otherwise. The
// launch status is not returned; callers read it with cudaPeekAtLastError.
#pragma once

#include <cstddef>
#include <type_traits>
#include <utility>

#include "gpu-utils/runtime.h"
#ifndef __CUDACC__
#include "cpu_runtime/launch.h"
#endif

namespace gpu {

// Marker for kernels without a block-level CPU body.
#ifdef __CUDACC__
struct no_block_body {};
#else
using cpu_runtime::no_block_body;
#endif

// BlockBody is used only by the CPU device: a type with a static
// run_block(const Params&...) that computes a whole block at once, and a
// static prepare() that runs here, on the launching thread, before the launch
// is queued: what it raises (a refused choice the blocks depend on) reaches
// the caller instead of a worker.
template <class BlockBody = no_block_body, class... Params, class... Args>
inline void launch_kernel(void (*kernel)(Params...), dim3 grid, dim3 block, size_t shared_mem_bytes,
                          cudaStream_t stream, Args&&... args) {
#ifdef __CUDACC__
  kernel<<<grid, block, shared_mem_bytes, stream>>>(std::forward<Args>(args)...);
#else
  if constexpr (!std::is_same_v<BlockBody, no_block_body>) BlockBody::prepare();
  cpu_runtime::launch<BlockBody>(kernel, grid, block, shared_mem_bytes, stream, std::forward<Args>(args)...);
#endif
}

}  // namespace gpu
