// The parts of the public error types that need the runtime: its texts of a
// status. The exception's destructor is defined here, so that its type
// information has one home, the library, for every program that catches it.
#include <m31_poseidon2/errors.hpp>

#include <string>

#include "gpu-utils/runtime.h"

namespace m31p2 {

const char* status_text(Status status) { return cudaGetErrorString(cudaError_t(status)); }
const char* status_name(Status status) { return cudaGetErrorName(cudaError_t(status)); }

KovrelError::KovrelError(Status code, const std::string& text)
    : std::runtime_error("CUDA Error: " + std::string(status_text(code)) + " " + text),
      error_code(int32_t(code)),
      runtime_code_(true) {}

KovrelError::~KovrelError() = default;

}  // namespace m31p2
