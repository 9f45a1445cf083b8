#include "spin.h"

#include "default_workers.h"

namespace cpu_runtime::detail {

CpuShare& cpu_share() {
  // Never destroyed: threads still spin and run work while the process exits.
  static CpuShare* share = [] {
    auto* s = new CpuShare;
    s->cpus.store(int(cpus_allowed()), std::memory_order_relaxed);
    return s;
  }();
  return *share;
}

void refresh_cpus() { cpu_share().cpus.store(int(cpus_allowed()), std::memory_order_relaxed); }

}  // namespace cpu_runtime::detail
