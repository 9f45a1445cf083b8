// Library error codes, the KovrelError exception, the report a failed runtime
// call prints, and the sticky-error test every runtime status passes through.
// Every report goes through report::emit (standard error and the caller's
// record), and only on failure.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include <m31_poseidon2/errors.hpp>

#include "gpu-utils/export.h"
#include "gpu-utils/report.h"
#include "gpu-utils/runtime.h"

// The error codes and the exception are the public ones (errors.hpp), so a
// caller catches what the engine throws as m31p2::KovrelError. The engine and
// its tests name them unqualified.
using m31p2::KovrelError;
using m31p2::KovrelError_t;
using m31p2::KovrelGetErrorString;

// A library code as the engine writes it, unqualified: it converts to the
// scoped code (for throwing) and to int32_t (to compare with error_code).
struct KovrelCode {
  KovrelError_t code;
  constexpr operator KovrelError_t() const { return code; }
  constexpr operator int32_t() const { return int32_t(code); }
};
inline constexpr KovrelCode Success{KovrelError_t::Success};
inline constexpr KovrelCode InvalidArgument{KovrelError_t::InvalidArgument};
inline constexpr KovrelCode MemoryAllocationError{KovrelError_t::MemoryAllocationError};
inline constexpr KovrelCode UndefinedError{KovrelError_t::UndefinedError};

// Prints the three-line report of a failed call (when it failed) and returns the code.
inline cudaError_t check(cudaError_t code, const char* call, const char* file, int line) {
  if (code != cudaSuccess) {
    report::emit("CUDA Runtime Error by: " + std::string(call) + " at: " + file + ":" + std::to_string(line) + "\n" +
                 cudaGetErrorString(code) + "\n\n");
  }
  return code;
}

// The text of a runtime failure raised as KovrelError.
inline std::string kovrel_cuda_error_text(cudaError_t code, const char* call, const char* file, int line,
                                          bool unrecoverable) {
  return std::string(unrecoverable ? "!!!Unrecoverable!!! : " : "") + cudaGetErrorString(code) +
         " : detected by: " + call + " at: " + file + ":" + std::to_string(line) +
         "\nThe error is reported there and may be caused by prior calls.\n";
}

[[noreturn]] inline void throwKovrelCudaErr(cudaError_t code, const char* call, const char* file, int line,
                                            bool unrecoverable) {
  const std::string text = kovrel_cuda_error_text(code, call, file, line, unrecoverable);
  report::emit(text + "\n");
  throw KovrelError(code, text);
}

[[noreturn]] inline void throwKovrelErr(KovrelError_t code, const char* message, const char* function,
                                        const char* file, int line) {
  const std::string text = KovrelGetErrorString(code) + " : by: " + function + " at: " + file + ":" +
                           std::to_string(line) + " error: " + message;
  report::emit(text + "\n");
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

// The forms in which library code uses the checks. Each report names the
// call as written at the call site (the call text), the file and the line of
// the check; those texts are the system's own, reproduced exactly (blanks
// included), and the error tests assert them. Every form returns a value or
// throws; the caller writes the return, so control flow shows where the
// check is made:
//
//   if (const cudaError_t failed = checked(cudaFreeAsync(p, s), "cudaFreeAsync(p, s)", M31_HERE)) return failed;
//   return closing_check(M31_HERE);
//
// A launch is followed by the launch check, two checks on consecutive lines:
//
//   if (const cudaError_t failed = launch_status(M31_HERE)) return failed;
//   return closing_check(M31_HERE);

// Where a check is made: the file and line that its report names.
struct CheckSite {
  const char* file;
  int line;
};
#define M31_HERE (CheckSite{__FILE__, __LINE__})

// A checked call: the status goes through the sticky test (throw on sticky);
// a failure that is not sticky is reported and returned, and stays pending.
inline cudaError_t checked(cudaError_t status, const char* call, CheckSite at) {
  return checkCudaErrorIsSticky(status, call, at.file, at.line, true);
}

// First step of an operation: stops it when an earlier call left an error
// pending (reported, cleared and returned).
inline cudaError_t entry_check(CheckSite at) { return checked(cudaGetLastError(), "cudaGetLastError", at); }

// Last step of an operation: fetches and clears the pending error.
inline cudaError_t closing_check(CheckSite at) { return checked(cudaGetLastError(), "cudaGetLastError", at); }

// First half of the launch check: the pending error is inspected without
// clearing it, so a failed launch stays recorded in the runtime.
inline cudaError_t launch_status(CheckSite at) { return checked(cudaPeekAtLastError(), "cudaPeekAtLastError()", at); }

// An argument error: one report line, then KovrelError with InvalidArgument.
[[noreturn]] inline void argument_error(const char* message, const char* function, CheckSite at) {
  throwKovrelErr(InvalidArgument, message, function, at.file, at.line);
}
