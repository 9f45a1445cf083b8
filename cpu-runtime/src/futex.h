// Sleeping on a 32-bit word until another thread changes it and wakes the
// sleepers: one system call wakes any number of them, and none has to take a
// lock on the way out. (A condition variable makes every thread it wakes
// take its mutex again, one after the other, each waiting for the previous
// one's wake-up: with many sleepers that chain costs more than a short launch.)
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>

namespace cpu_runtime::detail {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the kernel waits on the atomic's own word");

// Sleeps while `word` holds `expected`; may return early (a signal, or a
// change before the call): callers re-check what they wait for.
inline void futex_wait(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

// Wakes up to `count` threads sleeping on `word`.
inline void futex_wake(std::atomic<uint32_t>& word, int count = INT_MAX) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

}  // namespace cpu_runtime::detail
