// What every kernel's cpu block body does with a block: it runs the block on
// the SIMD path chosen at first use when the packs serve it, and thread by
// thread otherwise. Host-only.
#pragma once

#include <cstdint>

#include "cpu_runtime/launch.h"
#include "gpu-utils/runtime.h"
#include "poseidon2/cpu/simd_paths.h"
#include "poseidon2/kernels/variants.h"

namespace poseidon2 {

// The kernels compute a thread's index as the 32-bit value blockIdx.x *
// blockDim.x + threadIdx.x and ignore threadIdx.y and .z. A 1-D block whose
// indices do not wrap past 2^32 is a run of consecutive indices that packs
// cover exactly.
inline bool block_is_a_run() {
  return blockDim.y == 1 && blockDim.z == 1 && uint64_t(blockIdx.x) * blockDim.x + blockDim.x <= (uint64_t(1) << 32);
}

// What a block body is given for a kernel argument: the argument itself, but
// the record for the constants of a fixed kernel instance (VariantConstants),
// so that every instance of a kernel shares its bodies.
template <class A>
const A& body_arg(const A& a) {
  return a;
}
template <class S, int T, class V>
const Poseidon2Constants<S>& body_arg(const VariantConstants<S, T, V>& c) {
  return c.record;
}

// Block<S, T> derives from PathBlock<Block, S, T> and defines
//   kernel                   the kernel, whose per-thread results every body
//                            gives word for word;
//   run_packed<P>(args...)   the block in packs of P, with the kernel's
//                            signature; src/cpu/bodies.cpp compiles it once
//                            per SIMD path;
//   packable(args...)        (optional) false for arguments the packs do not
//                            serve, which then run thread by thread.
template <template <class, int> class Block, class S, int T>
struct PathBlock {
  // Called by the launch helper on the launching thread, before the launch is
  // queued: a refused M31_SIMD is raised to the caller there, never on a worker.
  static void prepare() { (void)simd::bodies(); }

  template <class... Args>
  static bool packable(const Args&...) {
    return true;
  }

  // A block that is not a run goes thread by thread, as the runtime's
  // per-thread path runs it; so does a launch queued without prepare() while
  // M31_SIMD is refused.
  // The arguments are those of any instance of the kernel (kernels/variants.h);
  // both paths run them as the record's instance.
  template <class... Args>
  static void run_block(const Args&... args) {
    using B = Block<S, T>;
    const simd::Bodies* path = simd::chosen();
    if (path != nullptr && block_is_a_run() && B::packable(body_arg(args)...))
      simd::body<Block, T>(*path)(body_arg(args)...);
    else
      cpu_runtime::run_threads(B::kernel, body_arg(args)...);
  }
};

}  // namespace poseidon2
