#pragma once
// What the buffer cycle counts about itself and each client: cycles, the ones handed over
// without someone, replies late and missed, processing and cycle times. Written on the
// cycle's threads with relaxed atomics only (no lock, no allocation, no system call); read by
// the request loop, which publishes it (protocol/cycle_stats.h) and logs the late.

#include <atomic>
#include <cstdint>

#include "protocol/cycle_stats.h"
#include "protocol/shared_region.h"

namespace zavo {

// A time measured again and again: the latest, the mean over the last full second (the
// current one until a second has passed) and the longest over the last one to two seconds.
// One writer at a time; a rare second writer only blurs a figure.
class WindowedTime {
public:
    void add(int64_t valueNs, int64_t nowNs);
    int64_t last() const { return last_.load(std::memory_order_relaxed); }
    int64_t mean() const;
    int64_t maximum() const;
    void clear();

private:
    static constexpr int64_t kWindowNs = 1'000'000'000;
    std::atomic<int64_t> last_{0};
    std::atomic<int64_t> windowStartNs_{0};
    std::atomic<int64_t> sum_{0};
    std::atomic<int64_t> count_{0};
    std::atomic<int64_t> max_{0};
    std::atomic<int64_t> previousMean_{-1};  // -1: no full window yet
    std::atomic<int64_t> previousMax_{0};
};

class CycleAccounting {
public:
    // Counting on (the default) or off, for benchmarks that weigh what it costs. The cycle
    // asks before every count; any thread may switch it.
    void setEnabled(bool on) { enabled_.store(on, std::memory_order_relaxed); }
    bool enabled() const { return enabled_.load(std::memory_order_relaxed); }

    // Driver's thread, each switch: the driver's time stamp of it (0 when it gives none).
    void switchStamped(int64_t systemTimeNs, int64_t periodNs);
    // Driver's thread: cycle `set` began at `startNs` and woke `woken` at `wakeNs`; when it
    // may not mix (a collection two cycles late still mixes into its set) it is lost whole.
    void cycleBegan(int set, int64_t startNs, int64_t wakeNs, uint32_t woken, bool mixing);
    // Collecting thread: slot `index`'s reply to cycle `set` was taken at `nowNs`.
    void replyTaken(int32_t index, int set, int64_t nowNs);
    // A reply that came, at `nowNs`, after its cycle had been handed over.
    void replyLate(int32_t index, int64_t nowNs);
    // Cycle `set` went to the driver at `nowNs` without the output of `missing`.
    void handedOver(int set, uint32_t missing, int64_t nowNs);
    // Cycle `set` never went to the driver: the driver had begun the next one. `missing`:
    // the woken slots whose reply had not come; the others answered, and the server lost it.
    void handOverLost(int set, uint32_t missing);
    // Any thread of the driver: it lost audio (a device under- or overrun).
    void driverOverload() { driverOverloads_.fetch_add(1, std::memory_order_relaxed); }

    // Request loop, while no cycle runs: a new run; its first switch follows no other.
    void runStarts() { previousStampNs_.store(0, std::memory_order_relaxed); }
    // Request loop: slot `index`'s client has gone; the next one starts from nothing.
    void clearSlot(int32_t index);
    // Request loop: cycles slot `index` missed so far (for the log of late clients).
    uint64_t missed(int32_t index) const {
        return slots_[index].missed.load(std::memory_order_relaxed);
    }
    uint64_t woken(int32_t index) const {
        return slots_[index].woken.load(std::memory_order_relaxed);
    }
    // Everything counted, into the record's fields (the header and the period are the
    // caller's).
    void snapshot(CycleStats& stats) const;

private:
    struct Slot {
        std::atomic<uint32_t> attachSerial{0};
        std::atomic<uint64_t> woken{0};
        std::atomic<uint64_t> late{0};
        std::atomic<uint64_t> missed{0};
        std::atomic<int64_t> lastReplyOffsetNs{0};
        // The wake that the client has not answered yet, the oldest one: a client that
        // sleeps through wakes is busy from the first of them to its reply. 0: none.
        std::atomic<int64_t> unansweredWakeNs{0};
        WindowedTime processing;
    };
    struct CycleMarks {
        std::atomic<int64_t> startNs{0};
        std::atomic<int64_t> wakeNs{0};
        std::atomic<uint32_t> woken{0};
    };

    Slot slots_[kMaxClients];
    CycleMarks cycles_[2];  // by accumulator set
    std::atomic<uint64_t> cycleCount_{0};
    std::atomic<uint64_t> incomplete_{0};
    std::atomic<uint64_t> driverLate_{0};
    std::atomic<uint64_t> driverOverloads_{0};
    std::atomic<int64_t> lastCycleStartNs_{0};
    std::atomic<uint32_t> lastCycleWoken_{0};
    std::atomic<uint32_t> lastCycleMissing_{0};
    // The driver's stamp of the previous switch; 0 at a run's start (resume), when no cycle runs.
    std::atomic<int64_t> previousStampNs_{0};
    WindowedTime cycleTime_;
    std::atomic<bool> enabled_{true};
};

}  // namespace zavo
