// The block-level bodies of the three kernels, which the launchers hand to
// gpu::launch_kernel. They run only on the cpu device; under nvcc the
// toolchain launches the kernels itself and the names need no definition.
#pragma once

#ifdef __CUDACC__
namespace poseidon2 {
template <class S, int T>
struct HashManyBlock;
template <class S, int T>
struct Hash2dBlock;
template <class S, int T>
struct CompressAndInjectBlock;
}  // namespace poseidon2
#else
#include "poseidon2/compress_and_inject_block.h"
#include "poseidon2/hash_2d_block.h"
#include "poseidon2/hash_many_block.h"
#endif
