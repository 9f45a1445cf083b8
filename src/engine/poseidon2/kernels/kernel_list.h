// The library's kernels, listed once by their block bodies: each kernel
// header (hash_many.h, ...) defines the kernel and names the block body the
// cpu device runs its blocks with. Every kernel is instantiated for every
// supported width (widths.h), once over the record and once per fixed
// instance (variants.h); the cpu bodies' tables (cpu/simd_paths.h) have one
// row per kernel, which all its instances share, and the cuda build's
// resource check expects the instance count derived from this list
// (cmake/registry.cmake reads it).
#pragma once

namespace poseidon2 {

template <class S, int T>
struct HashManyBlock;
template <class S, int T>
struct Hash2dBlock;
template <class S, int T>
struct CompressAndInjectBlock;
template <class S, int T>
struct GrindBlock;

template <template <class, int> class... Blocks>
struct KernelList {};

using Kernels = KernelList<HashManyBlock, Hash2dBlock, CompressAndInjectBlock, GrindBlock>;

}  // namespace poseidon2
