/*
 * Reads the kernel's CPU-time clocks and /proc/self/status to turn a run's processor use and
 * resident memory into plain numbers; process times are summed over a pid list.
 */
#include "bench/support/accounting.h"

#include <time.h>

#include <fstream>
#include <string>

namespace zavo::bench {

int64_t processCpuNs(pid_t pid) {
    clockid_t clock;
    timespec t{};
    // Either call failing, as for a process that has already exited, gives 0, so cpuOf counts that
    // process as nothing.
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) return 0;
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int64_t threadCpuNs() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int64_t cpuOf(const std::vector<pid_t>& pids) {
    int64_t total = 0;
    for (pid_t pid : pids) total += processCpuNs(pid);
    return total;
}

Memory residentMemory() {
    Memory m;
    std::ifstream in("/proc/self/status");
    std::string key, unit;
    double kb = 0;
    while (in >> key) {
        // Each value is in kB and followed by its unit word; reading both keeps the stream
        // aligned. A key never seen leaves its field 0.
        if (key == "RssAnon:" && in >> kb >> unit)
            m.anonMiB = kb / 1024;
        else if (key == "RssFile:" && in >> kb >> unit)
            m.fileMiB = kb / 1024;
        else if (key == "RssShmem:" && in >> kb >> unit)
            m.shmemMiB = kb / 1024;
    }
    return m;
}

}  // namespace zavo::bench
