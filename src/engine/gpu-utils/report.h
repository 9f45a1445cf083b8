// The one way the library reports a failure: the text goes to standard error
// (unless printing is off) and into the record of the calling thread's current
// call through the C interface, where a foreign caller reads it back.
#pragma once

#include <cstdint>
#include <string>

#include "gpu-utils/export.h"

namespace report {

// Writes `text` (whole lines, newlines included) to standard error in one
// insertion while printing is on, and appends it to the calling thread's
// record while a call records. Never throws: a record that cannot grow keeps
// what it has.
M31_API void emit(const std::string& text) noexcept;

// Printing for the whole process. It starts off when the environment variable
// M31_POSEIDON2_QUIET is set to anything but "" or "0" (read once, at the
// first report or switch), on otherwise.
M31_API void set_printing(bool enabled) noexcept;

// One call through the C interface on this thread. The outermost scope
// drops the previous record; finish() then keeps the call's code and the
// reports emitted since, or 0 and "" when the code is 0. Scopes nest, so a
// call made inside another records into the outer one.
class M31_API CallRecord {
 public:
  CallRecord() noexcept;
  ~CallRecord();
  CallRecord(const CallRecord&) = delete;
  CallRecord& operator=(const CallRecord&) = delete;

  void finish(int32_t code) noexcept;
};

// The calling thread's last finished call: its code, and the text of its
// reports (valid until this thread's next CallRecord).
M31_API int32_t last_code() noexcept;
M31_API const char* last_message() noexcept;

}  // namespace report
