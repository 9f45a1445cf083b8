// What every exported C function does at its boundary: the records a caller
// passes by address are checked before they are read (null pointers, flag
// bytes other than 0 and 1) and refused as argument errors; no exception
// crosses, each becomes the result 999; a failure keeps its code and reports
// for the caller to read; and a failure that comes back leaves nothing pending
// in the runtime, since a foreign caller has no way to clear it and its next
// call would stop at it.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "gpu-utils/device_context.h"
#include "gpu-utils/error.h"
#include "gpu-utils/report.h"
#include "hash/hash.h"
#include "m31_poseidon2/m31_poseidon2.h"

namespace c_boundary {

// An argument error naming `argument` when it is null.
inline void require(const void* pointer, const char* argument, const char* function, CheckSite at) {
  if (pointer == nullptr) {
    argument_error(("Invalid " + std::string(argument) + ": must not be null").c_str(), function, at);
  }
}

// The context refers to the caller's stream-handle variable, read each time
// work is queued. `argument` and `stream_argument` name the record and its
// stream reference in the reports.
inline device_context::DeviceContext to_context(const m31_device_context* c, const char* argument,
                                                const char* stream_argument, const char* function, CheckSite at) {
  require(c, argument, function, at);
  require(c->stream, stream_argument, function, at);
  return device_context::DeviceContext{*reinterpret_cast<cudaStream_t*>(c->stream), c->device_id,
                                       c->reserved_handle};
}

// A flag byte as a bool; any byte but 0 and 1 is refused.
inline bool to_flag(uint8_t byte, const char* argument, const char* function, CheckSite at) {
  if (byte > 1) {
    const std::string message = "Invalid " + std::string(argument) + ": must be 0 or 1, is " + std::to_string(byte);
    argument_error(message.c_str(), function, at);
  }
  return byte == 1;
}

// Field by field rather than a cast, so a flag byte never becomes an invalid bool.
inline hash::SpongeConfig to_config(const m31_sponge_config* c, const char* function, CheckSite at) {
  require(c, "cfg", function, at);
  return hash::SpongeConfig{to_context(&c->ctx, "cfg->ctx", "cfg->ctx.stream", function, at),
                            to_flag(c->inputs_on_device, "cfg->inputs_on_device", function, at),
                            to_flag(c->outputs_on_device, "cfg->outputs_on_device", function, at),
                            to_flag(c->asynchronous, "cfg->asynchronous", function, at)};
}

// Called from a catch-all handler. A KovrelError has been reported when it
// was raised; anything else (such as host memory exhaustion) is reported here,
// so that every 999 has a report.
inline int32_t caught(const char* function) noexcept {
  const auto line = [function](const char* what) noexcept {
    try {
      report::emit(std::string(function) + ": " + what + "\n");
    } catch (...) {  // no memory left for the text
    }
  };
  try {
    throw;
  } catch (const KovrelError&) {
  } catch (const std::exception& e) {
    line(e.what());
  } catch (...) {
    line("unknown exception");
  }
  return cudaErrorUnknown;
}

// Runs `body`, which returns a status, as the body of the exported `function`.
// The call's reports become the calling thread's record, kept with the status
// when it is a failure (m31_last_error_code, m31_last_error_message).
template <class Body>
int32_t call(const char* function, Body&& body) {
  report::CallRecord record;
  int32_t status;
  try {
    status = body();
  } catch (...) {
    status = caught(function);
  }
  // The failure has been reported and comes back as the result.
  if (status != cudaSuccess) (void)cudaGetLastError();
  record.finish(status);
  return status;
}

}  // namespace c_boundary
