#pragma once
// The position of the latest buffer switch and its time stamp, as getSamplePosition() hands
// them out. The device's thread publishes them, one pair per switch; the host reads them from
// its streaming threads, which must never wait for the driver, so the pair is guarded by a
// sequence count (odd while a publish is under way) rather than a lock.

#include <atomic>
#include <cstdint>

#include "drivers/zavo_driver.h"
#include "plugins/common/failure_codes.h"
#include "plugins/common/time_record.h"

namespace zavo::plugin {

class SamplePosition {
public:
    // One thread at a time: the device's thread, or the control thread before it starts.
    void publish(uint64_t frames, int64_t stamp) {
        // The releasing stores keep the odd count ahead of the new values for any reader
        // that acquires one of them.
        const uint32_t sequence = sequence_.load(std::memory_order_relaxed);
        sequence_.store(sequence + 1, std::memory_order_relaxed);
        frames_.store(frames, std::memory_order_release);
        stamp_.store(stamp, std::memory_order_release);
        sequence_.store(sequence + 2, std::memory_order_release);
    }

    // Any thread; never blocks. Retried when a publish came in between.
    void read(WideValue* position, WideValue* timeStamp) const {
        uint64_t frames;
        int64_t stamp;
        uint32_t before, after;
        do {
            before = sequence_.load(std::memory_order_acquire);
            frames = frames_.load(std::memory_order_acquire);
            stamp = stamp_.load(std::memory_order_acquire);
            after = sequence_.load(std::memory_order_relaxed);
        } while (before != after || (before & 1) != 0);
        *position = toWide(frames);
        *timeStamp = toWide(static_cast<uint64_t>(stamp));
    }

    // getSamplePosition's answer: the latest switch's position and time stamp, and whether
    // the device runs (failures::kInvalidState while stopped, with the last position).
    int32_t answer(WideValue* position, WideValue* timeStamp, bool running) const {
        if (position == nullptr || timeStamp == nullptr) return failures::kInvalidArgument;
        read(position, timeStamp);
        return running ? 0 : failures::kInvalidState;
    }

    // The latest position alone, for statistics.
    uint64_t frames() const { return frames_.load(); }

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint64_t> frames_{0};
    std::atomic<int64_t> stamp_{0};
};

}  // namespace zavo::plugin
