// Short busy-wait before blocking: a launch round trip would otherwise pay a
// thread wake-up on each side, which costs more than the work it waits for.
#pragma once

#include <chrono>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace cpu_runtime::detail {

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#endif
}

// Polls `ready` for about `budget`; true as soon as it holds, false when the
// caller should block instead.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget) {
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + budget;
  for (;;) {
    for (int i = 0; i < 64; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (clock::now() >= deadline) return ready();
  }
}

}  // namespace cpu_runtime::detail
