#pragma once
// Whether this process can have real-time scheduling for its audio threads and keep the
// cycle's memory locked in RAM, and where the processor keeper runs, told in one line that
// the server prints on standard error at start: users see at once why audio drops out under
// load and which limit to raise.

#include <cstdint>
#include <string>

#include "platform/memory_lock.h"
#include "platform/processor_keeper.h"

namespace zavo {

// The SCHED_FIFO priority of the time-critical threads (thread_priority.h, level 15).
inline constexpr int kRealtimeCheckPriority = 80;

struct RealtimeFacts {
    bool granted = false;  // a probe thread got SCHED_FIFO at `priority`
    int priority = kRealtimeCheckPriority;
    int64_t rtprioLimit = 0;    // soft RLIMIT_RTPRIO; -1: unlimited
    int64_t memlockLimit = 0;   // soft RLIMIT_MEMLOCK, bytes; -1: unlimited
    std::string limitsSnippet;  // the shipped limits.d file that grants both
    MemoryLockFacts memory;
};

// Tries SCHED_FIFO on a short-lived thread (the calling thread keeps its scheduling), locks
// and unlocks a page, and reads the limits.
RealtimeFacts probeRealtime();
// The real-time scheduling and memory locking part of the line, without a line break.
std::string describeRealtime(const RealtimeFacts& facts);
// describeRealtime(probeRealtime()).
std::string realtimeSchedulingLine();
// The whole start-up line: realtimeSchedulingLine() and describeKeeper(keeper).
std::string startupLine(KeeperMode keeper);

}  // namespace zavo
