// The byte copy behind every cudaMemcpy kind. A single thread cannot fill the
// memory bandwidth (nor take the page faults of fresh memory fast enough), so
// a large copy between disjoint ranges is split into chunks that the worker
// pool of the kernels copies side by side.
#pragma once

#include <cstddef>

namespace cpu_runtime::detail {

// Below this a copy stays one memmove: handing out chunks would cost more
// than it saves.
constexpr size_t kParallelCopyMin = size_t{4} << 20;

// Copies `count` bytes with memmove semantics; returns when all are copied.
void copy_bytes(void* dst, const void* src, size_t count);

}  // namespace cpu_runtime::detail
