#pragma once
// What the processes of a run cost the machine: on-CPU time and resident memory.

#include <sys/types.h>

#include <cstdint>
#include <vector>

namespace zavo::bench {

// On-CPU time of a process so far, ns: the kernel's processor-time clock of the process
// (clock_getcpuclockid), which adds up the scheduler's account of every one of its threads,
// the ones that have already ended included. 0 for a process that is gone.
int64_t processCpuNs(pid_t pid);
// The same for the calling thread alone.
int64_t threadCpuNs();
// The same, summed over `pids`.
int64_t cpuOf(const std::vector<pid_t>& pids);

struct Memory {
    double anonMiB = 0, fileMiB = 0, shmemMiB = 0;
};

// This process's resident memory now.
Memory residentMemory();

}  // namespace zavo::bench
