// The two tables of codes and the library's one exception type. An argument
// the library refuses and a runtime failure that leaves the device unusable
// are raised as KovrelError; a runtime failure that leaves it usable comes
// back as the operation's Status. Either way the report has been written to
// standard error first.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <type_traits>

#include <m31_poseidon2/export.h>

namespace m31p2 {

// The library's own codes. Only InvalidArgument is ever raised.
enum class ErrorCode : int32_t {
  Success = 0,
  InvalidArgument = 1,
  MemoryAllocationError = 2,
  UndefinedError = 999999999,
};
using KovrelError_t = ErrorCode;

// "Success", "Invalid argument", "Memory allocation error", "Undefined error
// occurred"; any other value gives "Unknown error code".
inline std::string KovrelGetErrorString(ErrorCode code) {
  switch (code) {
    case ErrorCode::Success:
      return "Success";
    case ErrorCode::InvalidArgument:
      return "Invalid argument";
    case ErrorCode::MemoryAllocationError:
      return "Memory allocation error";
    case ErrorCode::UndefinedError:
      return "Undefined error occurred";
  }
  return "Unknown error code";
}

// The result of every operation that queues work: the status code of the
// backend's runtime (the CUDA runtime's numbering, on both backends). Any
// runtime code may come back, not only the two named here: 0 is success, 999
// the runtime's "unknown error".
enum class Status : int32_t {
  Success = 0,
  Unknown = 999,
};

// The runtime's text ("no error", "invalid argument", ...) and name
// ("cudaSuccess", "cudaErrorInvalidValue", ...) of a status.
M31_POSEIDON2_API const char* status_text(Status status);
M31_POSEIDON2_API const char* status_name(Status status);

class M31_POSEIDON2_API KovrelError : public std::runtime_error {
 public:
  // The code the exception was built from: a runtime status or an ErrorCode.
  // The two tables overlap (1 is both the runtime's invalid-value code and
  // InvalidArgument), so is_runtime_error() tells which one it is.
  int32_t error_code;

  // what() is "Kovrel Error: " + the code's text + " " + text.
  KovrelError(ErrorCode code, const std::string& text)
      : std::runtime_error("Kovrel Error: " + KovrelGetErrorString(code) + " " + text),
        error_code(int32_t(code)),
        runtime_code_(false) {}
  // what() is "CUDA Error: " + the runtime's text of the code + " " + text.
  KovrelError(Status code, const std::string& text);
  // The same from the runtime's own status type (cudaError_t), or any other
  // unscoped enumeration of runtime codes.
  template <class RuntimeCode,
            std::enable_if_t<std::is_enum_v<RuntimeCode> && std::is_convertible_v<RuntimeCode, int>, int> = 0>
  KovrelError(RuntimeCode code, const std::string& text) : KovrelError(Status(int32_t(code)), text) {}

  ~KovrelError() override;

  // True when error_code is a runtime status, false when it is an ErrorCode.
  bool is_runtime_error() const noexcept { return runtime_code_; }

 private:
  bool runtime_code_;
};

}  // namespace m31p2
