#pragma once
// Clocks and waiting for the benchmark programs. CLOCK_MONOTONIC in ns is the clock of every
// time stamp they compare: the benchmark driver's, the client rings' and the wake probe's.

#include <time.h>

#include <cerrno>
#include <cstdint>

namespace zavo::bench {

// Inline: these stand inside the stretches being timed.
inline int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

inline void sleepUntilNs(int64_t deadline) {
    timespec t{static_cast<time_t>(deadline / 1000000000),
               static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// Cycles of `frames` at `rate` that fall due in `ns`.
inline uint64_t cyclesDue(int64_t ns, int frames, double rate) {
    return static_cast<uint64_t>(static_cast<double>(ns) * 1e-9 * rate / frames + 0.5);
}

// The steady clock in microseconds.
double nowMicros();

// SCHED_FIFO for the calling thread, as a device driver's clock thread asks for it; silently
// nothing without permission.
void realtimeThread(int priority);

// Keeps the optimiser from dropping a computation whose result is otherwise unused.
template <class T>
inline void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

}  // namespace zavo::bench
