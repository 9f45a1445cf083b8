// Short busy-wait before blocking: a launch round trip would otherwise pay a
// thread wake-up on each side, which costs more than the work it waits for.
// A spin must never take the CPU that the awaited thread needs, so the
// runtime counts its threads that run work or spin, and a thread spins only
// while that count leaves one CPU of the affinity mask to the rest (the
// caller's threads among them): with one CPU nothing ever spins, with a few
// only a few threads do, and the others block at once.
#pragma once

#include <atomic>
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

// The runtime's threads that run work or spin right now, and how many may
// before spinning would take a CPU from a thread that needs it.
struct CpuShare {
  std::atomic<int> occupied{0};
  std::atomic<int> spin_limit{0};
};
CpuShare& cpu_share();

// Re-reads the calling thread's affinity mask: the number of spinners allowed
// follows it (the worker pool calls this whenever its size is set).
void refresh_spin_limit();

// Marks the calling thread as running runtime work for its lifetime.
class Occupied {
 public:
  Occupied() { cpu_share().occupied.fetch_add(1, std::memory_order_relaxed); }
  ~Occupied() { cpu_share().occupied.fetch_sub(1, std::memory_order_relaxed); }
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;
};

// Who spins: a thread that takes a CPU for it (a stream's worker awaiting
// work, a caller awaiting a stream); a pool helper awaiting a launch, which
// takes one only while a CPU is still left for one of those, since they hand
// the launch over; or a thread already counted as Occupied (a launch waiting
// for its helpers), which keeps the CPU it has and may spin as long as no
// counted thread lacks one.
enum class Spinner { idle, helper, occupied };

// Polls `ready` for about `budget` when a CPU is free for it; true as soon as
// it holds, false when the caller should block instead.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget, Spinner who = Spinner::idle) {
  CpuShare& share = cpu_share();
  const int limit = share.spin_limit.load(std::memory_order_relaxed);
  const bool takes_cpu = who != Spinner::occupied;
  const bool allowed = takes_cpu ? share.occupied.fetch_add(1, std::memory_order_relaxed) <
                                       limit - (who == Spinner::helper ? 1 : 0)
                                 : share.occupied.load(std::memory_order_relaxed) <= limit + 1;
  bool reached = false;
  if (allowed) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + budget;
    for (;;) {
      for (int i = 0; i < 64 && !reached; ++i) {
        reached = ready();
        if (!reached) cpu_relax();
      }
      if (reached || clock::now() >= deadline) break;
    }
  }
  if (takes_cpu) share.occupied.fetch_sub(1, std::memory_order_relaxed);
  return reached || ready();
}

}  // namespace cpu_runtime::detail
