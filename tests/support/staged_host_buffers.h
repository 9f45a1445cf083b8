// Host buffers of hash_many staged through device copies, as on a device that
// cannot read host memory in place, while the guard lives: for the tests of
// the staging steps and of their failures, which the cpu device otherwise
// skips.
#pragma once

#include "gpu-utils/host_access.h"

struct StagedHostBuffers {
  StagedHostBuffers() { gpu::force_host_memory_access(0); }
  ~StagedHostBuffers() { gpu::force_host_memory_access(-1); }
  StagedHostBuffers(const StagedHostBuffers&) = delete;
  StagedHostBuffers& operator=(const StagedHostBuffers&) = delete;
};
