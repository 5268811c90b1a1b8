/*
 * Gathers the facts behind the start-up line and turns them into text. probeRealtime reads the
 * soft RLIMIT_RTPRIO and RLIMIT_MEMLOCK, looks for the limits snippet, runs the memory-lock probe
 * and asks for SCHED_FIFO on a throwaway thread. describeRealtime formats those facts,
 * realtimeSchedulingLine chains the two steps, and startupLine appends the keeper text after one
 * space. Nothing is cached, so each call probes again.
 */
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/realtime_check.h"
#include "platform/realtime_scheduling.h"

namespace zavo {

namespace {

// A failed getrlimit reads as 0, the same as a real zero limit. RLIM_INFINITY maps to -1, which
// both describers print as "unlimited".
int64_t softLimit(int resource) {
    rlimit limit{};
    if (getrlimit(resource, &limit) != 0) return 0;
    return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<int64_t>(limit.rlim_cur);
}

// The snippet as installed beside the program (<prefix>/share/zavo/limits.d/), else where it
// lies in the source tree.
std::string findLimitsSnippet() {
    namespace fs = std::filesystem;
    // The error_code overloads keep filesystem failures from throwing. When /proc/self/exe cannot
    // be read, or no installed file sits beside the program, the source-tree hint is returned
    // instead.
    std::error_code error;
    const fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        const fs::path installed =
            self.parent_path() / ".." / "share" / "zavo" / "limits.d" / "95-zavo.conf";
        // weakly_canonical collapses the ".." so that the printed path reads <prefix>/share/...
        // rather than <prefix>/bin/../share/....
        if (fs::exists(installed, error)) return fs::weakly_canonical(installed, error).string();
    }
    return "dist/limits.d/95-zavo.conf of the ZAVO sources";
}

// Whole units, rounded down: 8388608 bytes gives "8 MiB", 65536 gives "64 KiB", and anything below
// 1024 bytes gives "0 KiB".
std::string describeMemory(int64_t bytes) {
    if (bytes < 0) return "unlimited";
    if (bytes >= 1024 * 1024) return std::to_string(bytes / (1024 * 1024)) + " MiB";
    return std::to_string(bytes / 1024) + " KiB";
}

}  // namespace

RealtimeFacts probeRealtime() {
    RealtimeFacts facts;
    facts.rtprioLimit = softLimit(RLIMIT_RTPRIO);
    facts.memlockLimit = softLimit(RLIMIT_MEMLOCK);
    facts.limitsSnippet = findLimitsSnippet();
    facts.memory = probeMemoryLock();
    bool granted = false;
    // The join makes the thread's write to `granted` visible before it is read. A thread that
    // cannot be started throws std::system_error, which ends up here and is reported as refused.
    try {
        std::thread probe(
            [&granted, priority = facts.priority] { granted = tryRealtimeScheduling(priority); });
        probe.join();
    } catch (...) {
        granted = false;
    }
    facts.granted = granted;
    return facts;
}

std::string describeRealtime(const RealtimeFacts& facts) {
    const std::string rtprio =
        facts.rtprioLimit < 0 ? "unlimited" : std::to_string(facts.rtprioLimit);
    const std::string limits =
        "RLIMIT_RTPRIO " + rtprio + ", RLIMIT_MEMLOCK " + describeMemory(facts.memlockLimit);
    const std::string priority = std::to_string(facts.priority);
    const std::string install = "install " + facts.limitsSnippet +
                                " as /etc/security/limits.d/95-zavo.conf, join the group 'audio' "
                                "and log in again.";
    std::string line;
    if (facts.granted)
        line = "Real-time scheduling: on (SCHED_FIFO priority " + priority + " granted; " + limits +
               ").";
    else
        line = "Real-time scheduling: OFF (SCHED_FIFO priority " + priority + " refused; " +
               limits +
               "): audio threads run at normal priority and may drop out under load. Raise "
               "RLIMIT_RTPRIO to at least " +
               priority + " (and RLIMIT_MEMLOCK): " + install;
    // What each run locks of the cycle's memory: whatever it touches, if the limit allows.
    if (!facts.memory.works)
        line += " Memory locking: OFF (refused): the cycle's memory may be paged out and "
                "faulted back in while it runs.";
    else if (facts.memory.unlimited)
        line += " Memory locking: on (each run locks the cycle's memory).";
    else
        line += " Memory locking: on, up to " + describeMemory(facts.memory.limitBytes) +
                " (each run locks the cycle's memory as far as that allows).";
    // The refusal text already ends with the install advice, so memory advice is added only when
    // scheduling was granted but locking was refused. This keeps the advice from appearing twice.
    if (facts.granted && !facts.memory.works) line += " Raise RLIMIT_MEMLOCK: " + install;
    return line;
}

std::string realtimeSchedulingLine() {
    return describeRealtime(probeRealtime());
}

std::string startupLine(KeeperMode keeper) {
    return realtimeSchedulingLine() + " " + describeKeeper(keeper);
}

}  // namespace zavo
