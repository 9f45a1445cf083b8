// Names and texts of the runtime's error codes, as the real runtime reports them.
#include <cstddef>

#include "cpu_runtime/runtime.h"

namespace {

// One row per error code. Both strings are literals, so the pointers the two queries hand out stay
// valid for the whole run and callers must not free them.
struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// The order of rows does not affect the result as long as each code appears once; with a
// duplicate, the first row would win. A code needs a row here to get a name and text of its own,
// and both go in the same row so the two queries cannot disagree about which codes are known.
constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError", "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading", "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration", "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "invalid device pointer"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction", "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "invalid device ordinal"},
    {cudaErrorInvalidKernelImage, "cudaErrorInvalidKernelImage", "device kernel image is invalid"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle", "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources", "too many resources requested for launch"},
    {cudaErrorLaunchTimeout, "cudaErrorLaunchTimeout", "the launch timed out and was terminated"},
    {cudaErrorContextIsDestroyed, "cudaErrorContextIsDestroyed", "context is destroyed"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "misaligned address"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "unspecified launch failure"},
    {cudaErrorNotSupported, "cudaErrorNotSupported", "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Shared by both queries, so neither returns null, even for an integer cast to cudaError_t. It
// differs from cudaErrorUnknown, which has its own row and reads "unknown error".
constexpr const char* kUnrecognized = "unrecognized error code";

// Linear scan; the result points into the static table, or is null for a code without a row, which
// callers must check before reading it.
const ErrorText* find(cudaError_t error) {
  for (const ErrorText& e : kErrorTexts)
    if (e.code == error) return &e;
  return nullptr;
}

}  // namespace

extern "C" {

// For example, cudaErrorNotReady gives "device not ready". The lookup goes through no ApiCall, so
// it leaves the pending error and the trace untouched.
const char* cudaGetErrorString(cudaError_t error) {
  const ErrorText* e = find(error);
  return e ? e->text : kUnrecognized;
}

const char* cudaGetErrorName(cudaError_t error) {
  const ErrorText* e = find(error);
  return e ? e->name : kUnrecognized;
}

}  // extern "C"
