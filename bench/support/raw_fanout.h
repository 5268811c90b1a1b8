#pragma once
// The least a cycle can cost: wake N processes through one futex word each and wait on one
// shared reply word until all have answered, the same hand-over as the server's cycle with
// nothing else around it. The processes run at the priority the clients' audio threads use.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <vector>

#include "platform/thread_priority.h"
#include "protocol/protocol.h"

namespace zavo::bench {

// A bare futex word as an auto-reset event, inline because it is what is being timed: set
// stores 1 and wakes the waiters; wait takes the 1 (back to 0) or sleeps until there is one.
inline void rawSet(uint32_t* word) {
    std::atomic_ref<uint32_t>(*word).store(1, std::memory_order_release);
    syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

inline void rawWait(uint32_t* word) {
    std::atomic_ref<uint32_t> state(*word);
    for (;;) {
        uint32_t expected = 1;
        if (state.load(std::memory_order_relaxed) == 1 &&
            state.compare_exchange_strong(expected, 0, std::memory_order_acquire))
            return;
        syscall(SYS_futex, word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
    }
}

class RawFanout {
public:
    explicit RawFanout(int processes);
    ~RawFanout();
    RawFanout(const RawFanout&) = delete;
    RawFanout& operator=(const RawFanout&) = delete;

    const std::vector<pid_t>& pids() const { return children_; }

    // One round; returns its time in ns. The calling thread is raised to the cycle's priority
    // at its first round and keeps it until the fan-out ends, as the buffer switch's thread
    // is for a run.
    int64_t round();

private:
    struct alignas(64) Line {
        uint32_t value;
    };
    struct Shared {
        Line counter, reply, quit;
        Line request[kMaxClients];
    };

    [[noreturn]] void child(int index);

    int count_;
    Shared* shared_;
    ThreadPriorityHold timeCritical_{kPriorityTimeCritical};
    std::vector<pid_t> children_;
};

}  // namespace zavo::bench
