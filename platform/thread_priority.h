#pragma once
// Thread priority levels, in the numbering the rest of the system uses:
//   0 normal (SCHED_OTHER, nice 0)      1 above normal (SCHED_OTHER, nice -5)
//   2 highest (SCHED_FIFO 60)           15 time critical (SCHED_FIFO 80)
// Where real-time scheduling is not allowed the thread falls back to SCHED_OTHER and the
// call reports false; it never aborts.

#include <atomic>
#include <cstdint>

namespace zavo {

inline constexpr int32_t kPriorityNormal = 0;
inline constexpr int32_t kPriorityAboveNormal = 1;
inline constexpr int32_t kPriorityHighest = 2;
inline constexpr int32_t kPriorityTimeCritical = 15;

bool setCurrentThreadPriority(int32_t level);
// The level last set on the calling thread (0 for a thread that never set one).
int32_t currentThreadPriority();
// Applies `level` to another thread of this process, given its kernel thread id.
bool setThreadPriority(int32_t threadId, int32_t level);

// Holds the threads that call hold() at `level` until release(), for threads that belong to
// someone else, such as a driver's audio thread. The first hold() on a thread raises it and
// notes the scheduling it had (policy, real-time priority, nice); every later hold() on that
// thread until the next release() only compares a thread-local number: no system call, no
// lock. release() gives each raised thread exactly its own scheduling back, from whichever
// thread calls it, so that a driver's own real-time scheduling, set without this file, does
// not come back as "normal". A thread already at real-time priority at least as high as asked
// is left alone, and so is one whose scheduling was changed by someone else meanwhile. The
// level that currentThreadPriority() reports on a held thread does not change: the thread is
// not one of ours.
class ThreadPriorityHold {
public:
    explicit ThreadPriorityHold(int32_t level);
    // Releases what is still held.
    ~ThreadPriorityHold();
    ThreadPriorityHold(const ThreadPriorityHold&) = delete;
    ThreadPriorityHold& operator=(const ThreadPriorityHold&) = delete;

    // The calling thread, from the first call until release().
    void hold();
    // Once no hold() is under way any more (the caller makes sure of that); threads that
    // have ended meanwhile are passed over. The next hold() on any thread raises it again.
    void release();
    // How often hold() took the system calls of a raise (or of finding the thread high
    // enough already) since construction: once per thread and release, never per call.
    uint32_t raises() const { return raises_.load(std::memory_order_relaxed); }

    static constexpr int kMaxThreads = 8;

private:
    struct Held {
        std::atomic<int32_t> tid{0};  // 0: free; written last
        int policy = 0;               // what the thread had
        int realtimePriority = 0;
        int nice = 0;
        int raisedPolicy = 0;  // what it was given
        int raisedValue = 0;   // real-time priority, or nice under SCHED_OTHER
    };

    const int32_t level_;
    // Names this hold's current round among every hold of the process; a thread that holds
    // it in its thread-local record has been seen in this round.
    std::atomic<uint64_t> round_;
    std::atomic<int32_t> count_{0};
    Held held_[kMaxThreads];
    std::atomic<uint32_t> raises_{0};
};

}  // namespace zavo
