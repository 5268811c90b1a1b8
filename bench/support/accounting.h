#pragma once
// What the processes of a run cost the machine: on-CPU time and resident memory.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zavo::bench {

// On-CPU time of every thread of a process so far, ns (from the scheduler's own accounting).
int64_t processCpuNs(pid_t pid);
// The same, summed over `pids`.
int64_t cpuOf(const std::vector<pid_t>& pids);

struct Memory {
    double anonMiB = 0, fileMiB = 0, shmemMiB = 0;
};

// This process's resident memory now.
Memory residentMemory();

}  // namespace zavo::bench
