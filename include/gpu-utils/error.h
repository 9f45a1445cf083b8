// Library error codes, the KovrelError exception, the report a failed runtime
// call prints, and the sticky-error test every runtime status passes through.
// All diagnostics go to the standard error stream, and only on failure.
#pragma once

#include <cstdint>
#include <iostream>
#include <stdexcept>
#include <string>

#include "gpu-utils/export.h"
#include "gpu-utils/runtime.h"

enum KovrelError_t : int32_t {
  Success = 0,
  InvalidArgument = 1,
  MemoryAllocationError = 2,
  UndefinedError = 999999999,
};

inline std::string KovrelGetErrorString(KovrelError_t code) {
  switch (code) {
    case Success:
      return "Success";
    case InvalidArgument:
      return "Invalid argument";
    case MemoryAllocationError:
      return "Memory allocation error";
    case UndefinedError:
      return "Undefined error occurred";
  }
  return "Unknown error code";
}

class M31_API KovrelError : public std::runtime_error {
 public:
  // A runtime code or a library code; the exception does not record which.
  int32_t error_code;

  KovrelError(cudaError_t code, const std::string& text)
      : std::runtime_error("CUDA Error: " + std::string(cudaGetErrorString(code)) + " " + text), error_code(code) {}
  KovrelError(KovrelError_t code, const std::string& text)
      : std::runtime_error("Kovrel Error: " + KovrelGetErrorString(code) + " " + text), error_code(code) {}
};

// Prints the three-line report of a failed call (when it failed) and returns the code.
inline cudaError_t check(cudaError_t code, const char* call, const char* file, int line) {
  if (code != cudaSuccess) {
    std::cerr << "CUDA Runtime Error by: " << call << " at: " << file << ":" << line << std::endl;
    std::cerr << cudaGetErrorString(code) << std::endl;
    std::cerr << std::endl;
  }
  return code;
}

[[noreturn]] inline void throwKovrelCudaErr(cudaError_t code, const char* call, const char* file, int line,
                                            bool unrecoverable) {
  const std::string text = std::string(unrecoverable ? "!!!Unrecoverable!!! : " : "") + cudaGetErrorString(code) +
                           " : detected by: " + call + " at: " + file + ":" + std::to_string(line) +
                           "\nThe error is reported there and may be caused by prior calls.\n";
  std::cerr << text << std::endl;
  throw KovrelError(code, text);
}

[[noreturn]] inline void throwKovrelErr(KovrelError_t code, const char* message, const char* function,
                                        const char* file, int line) {
  const std::string text = KovrelGetErrorString(code) + " : by: " + function + " at: " + file + ":" +
                           std::to_string(line) + " error: " + message;
  std::cerr << text << std::endl;
  throw KovrelError(code, text);
}

// A failure is sticky when the device is left unusable, which a full device
// synchronisation then shows. Non-sticky failures are reported and returned;
// sticky ones are reported and thrown (or returned as the sync's code).
inline cudaError_t checkCudaErrorIsSticky(cudaError_t code, const char* call, const char* file, int line,
                                          bool throw_on_sticky) {
  if (code == cudaSuccess) return code;
  const cudaError_t last = cudaDeviceSynchronize();
  if (last == cudaSuccess) return check(code, call, file, line);
  const bool reported = code != last;
  if (reported) check(code, call, file, line);
  if (throw_on_sticky) throwKovrelCudaErr(code, call, file, line, true);
  if (!reported) check(last, call, file, line);
  return last;
}

// The forms in which library code uses the checks; each carries its call
// text, file and line. The checked forms return from the enclosing operation
// with the failing code.
#define M31_CHECKED_CALL(text, call)                                                      \
  do {                                                                                    \
    const cudaError_t m31_status_ = checkCudaErrorIsSticky((call), text, __FILE__, __LINE__, true); \
    if (m31_status_ != cudaSuccess) return m31_status_;                                   \
  } while (0)

// First step of an operation: stops it when an earlier call left an error pending.
#define M31_ENTRY_CHECK() M31_CHECKED_CALL("cudaGetLastError", cudaGetLastError())

// Last step of an operation: returns the checked pending error.
#define M31_CLOSING_CHECK() \
  return checkCudaErrorIsSticky(cudaGetLastError(), "cudaGetLastError", __FILE__, __LINE__, true)

// After a launch: the pending error is inspected first without clearing it, so
// a failed launch stays recorded in the runtime; then the closing check.
#define M31_LAUNCH_CHECK()                                           \
  M31_CHECKED_CALL("cudaPeekAtLastError()", cudaPeekAtLastError()); \
  return checkCudaErrorIsSticky(cudaGetLastError(), "cudaGetLastError", __FILE__, __LINE__ + 1, true)

// A status that is reported (and thrown when sticky) but otherwise ignored.
#define M31_STATUS_DROPPED(text, call) ((void)checkCudaErrorIsSticky((call), text, __FILE__, __LINE__, true))

#define M31_ARGUMENT_ERROR(message, function) throwKovrelErr(InvalidArgument, message, function, __FILE__, __LINE__)
