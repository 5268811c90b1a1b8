#pragma once
// Real-time scheduling for the calling thread. Header-only, so that the driver plug-ins, which
// link nothing of the host, ask for it the same way as the host's own check does.

#include <pthread.h>
#include <sched.h>

namespace zavo {

// SCHED_FIFO at `priority` for the calling thread; 0 or less asks for none. False when not
// granted: without CAP_SYS_NICE or an RLIMIT_RTPRIO allowance the thread keeps its normal
// scheduling, and what runs late shows in the caller's statistics.
inline bool tryRealtimeScheduling(int priority) {
    if (priority <= 0) return false;
    sched_param param{};
    param.sched_priority = priority;
    return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
}

}  // namespace zavo
