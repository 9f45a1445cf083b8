/* The runtime subset of the CPU device in plain C99: error codes, memory
 * kinds, pointer attributes, streams and the functions that allocate, copy,
 * free, synchronise and report errors. Names, types and numeric codes follow
 * the real runtime, so C code written against this header also builds
 * against the real one. C++ code includes cpu_runtime/runtime.h, which adds
 * the kernel-side names (dim3, threadIdx, ...) to this.
 *
 * Callers write the real runtime's names, but every function is bound to a
 * symbol of its own (m31rt_cudaMalloc for cudaMalloc, ...) by an assembler
 * label on its declaration: a process can then load the real runtime next to
 * this one, and neither takes over the other's calls. */
#ifndef CPU_RUNTIME_RUNTIME_C_H
#define CPU_RUNTIME_RUNTIME_C_H

#include <stddef.h>

#define CPU_RUNTIME_API __attribute__((visibility("default")))
/* The symbol behind the runtime name `name`. */
#define CPU_RUNTIME_SYMBOL(name) __asm__("m31rt_" #name)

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

/* The one device attribute callers ask for: whether kernels may read and
 * write pageable host memory in place. */
enum cudaDeviceAttr {
  cudaDevAttrPageableMemoryAccess = 88,
};

struct CUstream_st;
typedef struct CUstream_st* cudaStream_t;

#ifdef __cplusplus
extern "C" {
#endif

CPU_RUNTIME_API cudaError_t cudaMalloc(void** devPtr, size_t size) CPU_RUNTIME_SYMBOL(cudaMalloc);
CPU_RUNTIME_API cudaError_t cudaFree(void* devPtr) CPU_RUNTIME_SYMBOL(cudaFree);
CPU_RUNTIME_API cudaError_t cudaMallocAsync(void** devPtr, size_t size, cudaStream_t stream)
    CPU_RUNTIME_SYMBOL(cudaMallocAsync);
CPU_RUNTIME_API cudaError_t cudaFreeAsync(void* devPtr, cudaStream_t stream) CPU_RUNTIME_SYMBOL(cudaFreeAsync);
CPU_RUNTIME_API cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind)
    CPU_RUNTIME_SYMBOL(cudaMemcpy);
CPU_RUNTIME_API cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind,
                                            cudaStream_t stream) CPU_RUNTIME_SYMBOL(cudaMemcpyAsync);
CPU_RUNTIME_API cudaError_t cudaMemset(void* devPtr, int value, size_t count) CPU_RUNTIME_SYMBOL(cudaMemset);
CPU_RUNTIME_API cudaError_t cudaStreamCreate(cudaStream_t* stream) CPU_RUNTIME_SYMBOL(cudaStreamCreate);
CPU_RUNTIME_API cudaError_t cudaStreamDestroy(cudaStream_t stream) CPU_RUNTIME_SYMBOL(cudaStreamDestroy);
CPU_RUNTIME_API cudaError_t cudaStreamSynchronize(cudaStream_t stream) CPU_RUNTIME_SYMBOL(cudaStreamSynchronize);
CPU_RUNTIME_API cudaError_t cudaDeviceSynchronize(void) CPU_RUNTIME_SYMBOL(cudaDeviceSynchronize);
CPU_RUNTIME_API cudaError_t cudaGetLastError(void) CPU_RUNTIME_SYMBOL(cudaGetLastError);
CPU_RUNTIME_API cudaError_t cudaPeekAtLastError(void) CPU_RUNTIME_SYMBOL(cudaPeekAtLastError);
CPU_RUNTIME_API const char* cudaGetErrorString(cudaError_t error) CPU_RUNTIME_SYMBOL(cudaGetErrorString);
CPU_RUNTIME_API const char* cudaGetErrorName(cudaError_t error) CPU_RUNTIME_SYMBOL(cudaGetErrorName);
CPU_RUNTIME_API cudaError_t cudaPointerGetAttributes(struct cudaPointerAttributes* attributes, const void* ptr)
    CPU_RUNTIME_SYMBOL(cudaPointerGetAttributes);
CPU_RUNTIME_API cudaError_t cudaGetDeviceCount(int* count) CPU_RUNTIME_SYMBOL(cudaGetDeviceCount);
CPU_RUNTIME_API cudaError_t cudaDeviceGetAttribute(int* value, enum cudaDeviceAttr attr, int device)
    CPU_RUNTIME_SYMBOL(cudaDeviceGetAttribute);

#ifdef __cplusplus
}
#endif

#endif /* CPU_RUNTIME_RUNTIME_C_H */
