#include "default_workers.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace cpu_runtime::detail {

namespace {

constexpr unsigned long kMaxWorkers = 4096;

// Returns 0 when the variable is unset or not a count of workers.
unsigned workers_from_environment() {
  const char* text = std::getenv("M31_CPU_WORKERS");
  if (text == nullptr) return 0;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  // strtoul accepts a sign and leading blanks; a count is digits only.
  const bool digits_only = text[0] >= '0' && text[0] <= '9' && *end == '\0';
  if (digits_only && errno == 0 && n >= 1 && n <= kMaxWorkers) return unsigned(n);
  std::fprintf(stderr, "cpu_runtime: ignoring M31_CPU_WORKERS=\"%s\": expected a count from 1 to %lu\n", text,
               kMaxWorkers);
  return 0;
}

}  // namespace

// hardware_concurrency() would count the machine's CPUs, not the mask's.
unsigned cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  // Masks larger than cpu_set_t (over 1024 CPUs) land here.
  const unsigned hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

unsigned default_workers() {
  const unsigned from_env = workers_from_environment();
  return from_env != 0 ? from_env : cpus_allowed();
}

}  // namespace cpu_runtime::detail
