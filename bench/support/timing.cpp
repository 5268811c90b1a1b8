/*
 * Reads the steady clock in microseconds and asks SCHED_FIFO at a priority for the calling thread,
 * ignoring the call's result.
 */
#include "bench/support/timing.h"

#include <pthread.h>
#include <sched.h>

#include <chrono>

namespace zavo::bench {

double nowMicros() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

void realtimeThread(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

}  // namespace zavo::bench
