#pragma once
// The 64-bit values and the time record that a driver hands the host with a buffer switch.

#include <cstdint>
#include <cstring>

#include "drivers/zavo_driver.h"

namespace zavo::plugin {

// As the records carry it: the high word first, as every driver of this project writes it.
inline WideValue toWide(uint64_t value) {
    return {static_cast<uint32_t>(value >> 32), static_cast<uint32_t>(value)};
}

// The record of one buffer switch: its time stamp (ns of the driver's clock) and position
// (frames since start), and in the driver's own part the rate (bytes 0 to 7) and a count of
// the driver's choosing (bytes 8 to 15), both in native byte order; the rest is zero.
inline TimeInfoRecord timeRecord(uint64_t position, int64_t stamp, double rate, uint64_t count) {
    TimeInfoRecord time{};
    time.systemTime = toWide(static_cast<uint64_t>(stamp));
    time.samplePosition = toWide(position);
    std::memcpy(time.driverData, &rate, sizeof rate);
    std::memcpy(time.driverData + 8, &count, sizeof count);
    return time;
}

}  // namespace zavo::plugin
