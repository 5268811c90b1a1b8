#pragma once
// CLOCK_MONOTONIC in nanoseconds: the clock of deadlines and of the time stamps that drivers
// hand the host. Header-only, so that the driver plug-ins, which link nothing of the host,
// read it the same way.

#include <time.h>

#include <cstdint>

namespace zavo {

inline int64_t monotonicNanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

}  // namespace zavo
