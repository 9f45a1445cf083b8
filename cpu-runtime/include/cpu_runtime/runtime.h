// CPU implementation of the subset of the CUDA Runtime API that GPU code of
// this project uses. Names, types and numeric codes follow the real runtime,
// so the same source compiles against either. Kernels run on host worker
// threads; device memory is host memory the runtime allocated and tracks.
#pragma once

#include <cstddef>
#include <cstdint>

#define CPU_RUNTIME_API __attribute__((visibility("default")))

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

enum cudaError {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInitializationError = 3,
  cudaErrorCudartUnloading = 4,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInsufficientDriver = 35,
  cudaErrorInvalidDeviceFunction = 98,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorInvalidKernelImage = 200,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorInvalidResourceHandle = 400,
  cudaErrorNotReady = 600,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorLaunchTimeout = 702,
  cudaErrorContextIsDestroyed = 709,
  cudaErrorAssert = 710,
  cudaErrorMisalignedAddress = 716,
  cudaErrorLaunchFailure = 719,
  cudaErrorNotSupported = 801,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaMemoryType {
  cudaMemoryTypeUnregistered = 0,
  cudaMemoryTypeHost = 1,
  cudaMemoryTypeDevice = 2,
  cudaMemoryTypeManaged = 3,
};

struct cudaPointerAttributes {
  enum cudaMemoryType type;
  int device;
  void* devicePointer;
  void* hostPointer;
};

struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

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
// values the launcher set.
extern CPU_RUNTIME_API thread_local uint3 threadIdx;
extern CPU_RUNTIME_API thread_local uint3 blockIdx;
extern CPU_RUNTIME_API thread_local dim3 blockDim;
extern CPU_RUNTIME_API thread_local dim3 gridDim;

extern "C" {
CPU_RUNTIME_API cudaError_t cudaMalloc(void** devPtr, size_t size);
CPU_RUNTIME_API cudaError_t cudaFree(void* devPtr);
CPU_RUNTIME_API cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream);
CPU_RUNTIME_API cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream);
CPU_RUNTIME_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
CPU_RUNTIME_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                            cudaStream_t stream);
CPU_RUNTIME_API cudaError_t cudaMemset(void* devPtr, int value, size_t count);
CPU_RUNTIME_API cudaError_t cudaStreamCreate(cudaStream_t* stream);
CPU_RUNTIME_API cudaError_t cudaStreamDestroy(cudaStream_t stream);
CPU_RUNTIME_API cudaError_t cudaStreamSynchronize(cudaStream_t stream);
CPU_RUNTIME_API cudaError_t cudaDeviceSynchronize(void);
CPU_RUNTIME_API cudaError_t cudaGetLastError(void);
CPU_RUNTIME_API cudaError_t cudaPeekAtLastError(void);
CPU_RUNTIME_API const char* cudaGetErrorString(cudaError_t error);
CPU_RUNTIME_API const char* cudaGetErrorName(cudaError_t error);
CPU_RUNTIME_API cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr);
CPU_RUNTIME_API cudaError_t cudaGetDeviceCount(int* count);
}

// Typed conveniences the real runtime header offers to C++ callers.
template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}
template <class T>
inline cudaError_t cudaMallocAsync(T** devPtr, size_t size, cudaStream_t stream) {
  return cudaMallocAsync(reinterpret_cast<void**>(devPtr), size, stream);
}
