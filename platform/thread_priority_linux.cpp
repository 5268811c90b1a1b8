#include <sched.h>
#include <sys/syscall.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/thread_priority.h"
#include "platform/thread_priority_internal.h"

namespace zavo {
namespace {

// Atomic because WorkerThread::start may record a new level for a running worker.
thread_local std::atomic<int32_t> recordedLevel{kPriorityNormal};

constexpr int kNiceAboveNormal = -5;
constexpr int kFifoHighest = 60;
constexpr int kFifoTimeCritical = 80;

bool applyOther(pid_t tid, int nice) {
    sched_param param{};
    param.sched_priority = 0;
    bool ok = sched_setscheduler(tid, SCHED_OTHER, &param) == 0;
    ok = setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0 && ok;
    return ok;
}

bool applyFifo(pid_t tid, int fifoPriority) {
    sched_param param{};
    param.sched_priority = fifoPriority;
    if (sched_setscheduler(tid, SCHED_FIFO, &param) == 0) {
        return true;
    }
    // No real-time scheduling for this process (RLIMIT_RTPRIO, missing CAP_SYS_NICE): stay
    // on SCHED_OTHER, at "above normal" where the nice limit allows it.
    applyOther(tid, kNiceAboveNormal);
    return false;
}

bool apply(pid_t tid, int32_t level) {
    if (level <= kPriorityNormal) {
        return applyOther(tid, 0);
    }
    if (level == kPriorityAboveNormal) {
        return applyOther(tid, kNiceAboveNormal);
    }
    if (level < kPriorityTimeCritical) {
        return applyFifo(tid, kFifoHighest);
    }
    return applyFifo(tid, kFifoTimeCritical);
}

}  // namespace

std::atomic<int32_t>& currentThreadLevelSlot() {
    return recordedLevel;
}

bool setCurrentThreadPriority(int32_t level) {
    // The requested level is recorded even when the fallback was taken, so that a saved
    // level restores what the caller asked for.
    recordedLevel.store(level, std::memory_order_relaxed);
    return apply(gettid(), level);
}

int32_t currentThreadPriority() {
    return recordedLevel.load(std::memory_order_relaxed);
}

bool setThreadPriority(int32_t threadId, int32_t level) {
    if (threadId <= 0) {
        return false;
    }
    return apply(static_cast<pid_t>(threadId), level);
}

namespace {

// Every hold's rounds are numbered from one counter, so that a thread's record never matches
// a round it was not raised in, whichever hold it was.
std::atomic<uint64_t> lastRound{0};
thread_local uint64_t heldRound = 0;

uint64_t newRound() { return lastRound.fetch_add(1, std::memory_order_relaxed) + 1; }

// The value that tells real-time priorities and nice levels apart in one field.
int schedulingValue(pid_t tid, int policy) {
    if (policy == SCHED_FIFO || policy == SCHED_RR) {
        sched_param param{};
        return sched_getparam(tid, &param) == 0 ? param.sched_priority : -1;
    }
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    return errno == 0 ? nice : 0;
}

}  // namespace

ThreadPriorityHold::ThreadPriorityHold(int32_t level) : level_(level), round_(newRound()) {}

ThreadPriorityHold::~ThreadPriorityHold() {
    release();
}

void ThreadPriorityHold::hold() {
    const uint64_t round = round_.load(std::memory_order_acquire);
    if (heldRound == round) return;
    heldRound = round;
    raises_.fetch_add(1, std::memory_order_relaxed);

    const pid_t tid = gettid();
    const int policy = sched_getscheduler(tid);
    if (policy < 0) return;  // the scheduling can't be read, so it couldn't be given back
    const int value = schedulingValue(tid, policy);
    const bool realtime = policy == SCHED_FIFO || policy == SCHED_RR;
    const int wanted = level_ >= kPriorityTimeCritical ? kFifoTimeCritical
                       : level_ >= kPriorityHighest    ? kFifoHighest
                                                       : 0;
    if (realtime && wanted > 0 && value >= wanted) return;
    const int32_t index = count_.fetch_add(1, std::memory_order_relaxed);
    // More threads than a driver has: the rest keep their own scheduling.
    if (index >= kMaxThreads) return;
    apply(tid, level_);
    Held& held = held_[index];
    held.policy = policy;
    held.realtimePriority = realtime ? value : 0;
    held.nice = realtime ? 0 : value;
    held.raisedPolicy = sched_getscheduler(tid);
    held.raisedValue = schedulingValue(tid, held.raisedPolicy);
    held.tid.store(tid, std::memory_order_release);
}

void ThreadPriorityHold::release() {
    const int32_t count = std::min(count_.load(std::memory_order_acquire), kMaxThreads);
    const pid_t self = getpid();
    for (int32_t i = 0; i < count; ++i) {
        Held& held = held_[i];
        const pid_t tid = held.tid.exchange(0, std::memory_order_acquire);
        if (tid <= 0) continue;
        // Only a thread of this process that still has what it was given: one that ended
        // (its id perhaps another's by now) or was rescheduled by its owner is left alone.
        if (syscall(SYS_tgkill, self, tid, 0) != 0) continue;
        const int policy = sched_getscheduler(tid);
        if (policy != held.raisedPolicy || schedulingValue(tid, policy) != held.raisedValue)
            continue;
        sched_param param{};
        const bool realtime = held.policy == SCHED_FIFO || held.policy == SCHED_RR;
        param.sched_priority = realtime ? held.realtimePriority : 0;
        sched_setscheduler(tid, held.policy, &param);
        if (!realtime) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), held.nice);
    }
    count_.store(0, std::memory_order_relaxed);
    round_.store(newRound(), std::memory_order_release);
}

}  // namespace zavo
