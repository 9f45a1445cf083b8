// Short busy-wait before blocking: a launch round trip would otherwise pay a
// thread wake-up on each side, which costs more than the work it waits for.
// A spin must never take the CPU that the awaited thread needs, so the
// runtime counts its threads that run work and those that spin, against the
// CPUs of the affinity mask: a thread spins only while no thread of the
// runtime lacks a CPU for it, and while the spinners leave a CPU to the
// caller's thread. With one CPU nothing ever spins, with a few only a few
// threads do; the others block at once.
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

// The runtime's threads that run work and that spin right now, and the CPUs
// they share.
struct CpuShare {
  std::atomic<int> running{0};
  std::atomic<int> spinning{0};
  std::atomic<int> cpus{1};
};
CpuShare& cpu_share();

// Re-reads the calling thread's affinity mask (the worker pool calls this
// whenever its size is set).
void refresh_cpus();

// Marks the calling thread as running runtime work for its lifetime.
class Occupied {
 public:
  Occupied() { cpu_share().running.fetch_add(1, std::memory_order_relaxed); }
  ~Occupied() { cpu_share().running.fetch_sub(1, std::memory_order_relaxed); }
  Occupied(const Occupied&) = delete;
  Occupied& operator=(const Occupied&) = delete;
};

// Who spins: a stream's worker awaiting work or a caller awaiting a stream
// (they leave one CPU to the caller's thread); a pool helper awaiting the next
// launch (it leaves one more, for the worker or caller that hands the launch
// over); or a thread counted as running (a launch awaiting its helpers),
// which keeps the CPU it has as long as no running thread lacks one.
enum class Spinner { waiter, helper, running };

// Polls `ready` for about `budget` when the CPUs allow it; true as soon as it
// holds, false when the caller should block instead.
template <class Ready>
bool spin_until(Ready&& ready, std::chrono::nanoseconds budget, Spinner who = Spinner::waiter) {
  CpuShare& share = cpu_share();
  const int cpus = share.cpus.load(std::memory_order_relaxed);
  const bool counted = who != Spinner::running;
  const int spinners = counted ? share.spinning.fetch_add(1, std::memory_order_relaxed) + 1 : 0;
  const int spare = who == Spinner::helper ? 2 : 1;
  const bool allowed =
      cpus > 1 && spinners <= cpus - spare && share.running.load(std::memory_order_relaxed) + spinners <= cpus;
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
  if (counted) share.spinning.fetch_sub(1, std::memory_order_relaxed);
  return reached || ready();
}

}  // namespace cpu_runtime::detail
