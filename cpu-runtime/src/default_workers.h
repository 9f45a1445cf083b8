// How many threads run the blocks of a launch when the caller sets no count.
#pragma once

namespace cpu_runtime::detail {

// M31_CPU_WORKERS when it holds a count from 1 to 4096; otherwise the number
// of CPUs the process may run on (its affinity mask, which taskset and cgroup
// cpusets narrow), at least 1. A value that is set but is no such count is
// reported on stderr and ignored.
unsigned default_workers();

// The CPUs in the calling thread's affinity mask, at least 1.
unsigned cpus_allowed();

}  // namespace cpu_runtime::detail
