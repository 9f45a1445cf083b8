/*
 * Sends each report to stderr while printing is on and, inside an open CallRecord, also appends it
 * to the calling thread's record. The outermost scope clears that record on entry and its finish
 * stores the code; last_code and last_message read both until the next outermost scope opens.
 */
#include "gpu-utils/report.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iostream>

namespace report {
namespace {

// What the calling thread's C calls have recorded.
struct Record {
  unsigned depth = 0;  // CallRecord scopes open on this thread
  int32_t code = 0;
  std::string text;
};
thread_local Record record;

std::atomic<bool>& printing() {
  static std::atomic<bool> on{[] {
    const char* quiet = std::getenv("M31_POSEIDON2_QUIET");
    return quiet == nullptr || quiet[0] == '\0' || std::strcmp(quiet, "0") == 0;
  }()};
  return on;
}

}  // namespace

// A failed append is swallowed: an exception leaving this noexcept function would end the process.
void emit(const std::string& text) noexcept {
  if (printing().load(std::memory_order_relaxed)) std::cerr << text << std::flush;
  if (record.depth > 0) {
    try {
      record.text += text;
    } catch (...) {
    }
  }
}

void set_printing(bool enabled) noexcept { printing().store(enabled, std::memory_order_relaxed); }

CallRecord::CallRecord() noexcept {
  if (record.depth++ == 0) {
    record.code = 0;
    record.text.clear();
  }
}

CallRecord::~CallRecord() { --record.depth; }

void CallRecord::finish(int32_t code) noexcept {
  if (record.depth != 1) return;  // an inner call: the outer one decides
  record.code = code;
  // Success drops whatever inner steps reported.
  if (code == 0) record.text.clear();
}

int32_t last_code() noexcept { return record.code; }

const char* last_message() noexcept { return record.text.c_str(); }

}  // namespace report
