// CPU implementation of the subset of the CUDA Runtime API that GPU code of
// this project uses. Names, types and numeric codes follow the real runtime,
// so the same source compiles against either. Kernels run on host worker
// threads; device memory is host memory the runtime allocated and tracks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cpu_runtime/runtime_c.h"

// Execution-space annotations: everything is host code here.
#ifndef __host__
#define __host__
#endif
#ifndef __device__
#define __device__
#endif
#ifndef __global__
#define __global__
#endif
#ifndef __forceinline__
#define __forceinline__ inline __attribute__((always_inline))
#endif

struct uint3 {
  unsigned int x, y, z;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
  constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
  constexpr operator uint3() const { return uint3{x, y, z}; }
};

// Coordinates of the GPU thread the calling host thread is currently running.
// Defined once, in the runtime library, so kernels in every module see the
// values the launcher set; like the functions, under symbols of their own.
extern CPU_RUNTIME_API thread_local uint3 threadIdx CPU_RUNTIME_SYMBOL(threadIdx);
extern CPU_RUNTIME_API thread_local uint3 blockIdx CPU_RUNTIME_SYMBOL(blockIdx);
extern CPU_RUNTIME_API thread_local dim3 blockDim CPU_RUNTIME_SYMBOL(blockDim);
extern CPU_RUNTIME_API thread_local dim3 gridDim CPU_RUNTIME_SYMBOL(gridDim);

// Typed conveniences the real runtime header offers to C++ callers.
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** devPtr, size_t size, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void**>(devPtr), size, stream);
}
