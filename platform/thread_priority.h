#pragma once
// Thread priority levels, in the numbering the rest of the system uses:
//   0 normal (SCHED_OTHER, nice 0)      1 above normal (SCHED_OTHER, nice -5)
//   2 highest (SCHED_FIFO 60)           15 time critical (SCHED_FIFO 80)
// Where real-time scheduling is not allowed the thread falls back to SCHED_OTHER and the
// call reports false; it never aborts.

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

// Raises the calling thread to `level` for the scope, then gives it back exactly the
// scheduling it had (policy, real-time priority, nice) and the level currentThreadPriority()
// reported. For threads that belong to someone else, such as a driver's audio thread: its
// own real-time scheduling, set without this file, must not come back as "normal". A thread
// already at real-time priority at least as high as asked is left alone.
class ScopedThreadPriority {
public:
    explicit ScopedThreadPriority(int32_t level);
    ~ScopedThreadPriority();
    ScopedThreadPriority(const ScopedThreadPriority&) = delete;
    ScopedThreadPriority& operator=(const ScopedThreadPriority&) = delete;

private:
    int32_t savedLevel_;
    int policy_ = 0;
    int realtimePriority_ = 0;
    int nice_ = 0;
    bool changed_ = false;
};

}  // namespace zavo
