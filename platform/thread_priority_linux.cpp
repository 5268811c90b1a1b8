#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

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

ScopedThreadPriority::ScopedThreadPriority(int32_t level)
    : savedLevel_(recordedLevel.load(std::memory_order_relaxed)) {
    const pid_t tid = gettid();
    policy_ = sched_getscheduler(tid);
    sched_param param{};
    sched_getparam(tid, &param);
    realtimePriority_ = param.sched_priority;
    errno = 0;
    nice_ = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    if (errno != 0) nice_ = 0;
    recordedLevel.store(level, std::memory_order_relaxed);

    const bool realtime = policy_ == SCHED_FIFO || policy_ == SCHED_RR;
    const int wanted = level >= kPriorityTimeCritical ? kFifoTimeCritical
                       : level >= kPriorityHighest    ? kFifoHighest
                                                      : 0;
    if (realtime && wanted > 0 && realtimePriority_ >= wanted) return;
    if (policy_ < 0) return;  // the scheduling can't be read, so it couldn't be given back
    apply(tid, level);
    changed_ = true;
}

ScopedThreadPriority::~ScopedThreadPriority() {
    if (changed_) {
        const pid_t tid = gettid();
        sched_param param{};
        const bool realtime = policy_ == SCHED_FIFO || policy_ == SCHED_RR;
        param.sched_priority = realtime ? realtimePriority_ : 0;
        sched_setscheduler(tid, policy_, &param);
        if (!realtime) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice_);
    }
    recordedLevel.store(savedLevel_, std::memory_order_relaxed);
}

}  // namespace zavo
