#pragma once
// When a cycle is given up. The device takes a cycle's output until its next buffer switch,
// a period after this one's; the cycle is handed over with what came that much earlier than
// that: the time its hand-over takes, and a margin for the collecting thread to wake late
// from its timed wait. Both are measured while the cycle runs:
//
//   hand-over   a moving mean of the hand-overs (conversion and notice), every cycle
//   margin      kMinWakeMarginNs, plus how late the timed waits that gave cycles up woke
//               lately (the latest worst, fading over kWakeMemoryNs); at most an eighth of
//               the period, where the deadline lay before it was measured
//
// So a client may use the whole period but those two, and a machine that wakes its threads
// late (no real-time scheduling, a loaded processor) gets its margin after the first late
// give-up instead of losing every cycle given up.
//
// Threads: any of the cycle's threads; each figure is one relaxed atomic, and a rare lost
// update only blurs it.

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace zavo {

// The least margin: a real-time thread on an idle processor wakes a few microseconds late on
// bare metal and some tens of microseconds late on virtual machines.
inline constexpr int64_t kMinWakeMarginNs = 50'000;
// How long a late wake-up counts: its lateness fades with this time constant.
inline constexpr int64_t kWakeMemoryNs = 4'000'000'000;

class CycleDeadline {
public:
    void setPeriod(int64_t periodNs) { periodNs_.store(periodNs, std::memory_order_relaxed); }
    int64_t periodNs() const { return periodNs_.load(std::memory_order_relaxed); }
    int64_t handOverNs() const { return handOverNs_.load(std::memory_order_relaxed); }
    int64_t marginNs() const {
        const int64_t period = periodNs();
        return std::min(kMinWakeMarginNs + wakeLateNs_.load(std::memory_order_relaxed),
                        std::max(period / 8, kMinWakeMarginNs));
    }
    // How far into its period a cycle is given up. However slow the hand-overs and late the
    // wake-ups, a client keeps five eighths of the period (of any period above 400 us).
    int64_t budgetNs() const { return periodNs() - handOverNs() - marginNs(); }

    // A hand-over took `ns`. One that the machine held up for long moves the mean by at
    // most a quarter period over sixteen.
    void handedOver(int64_t ns) {
        const int64_t sample = std::clamp<int64_t>(ns, 0, periodNs() / 4);
        const int64_t mean = handOverNs();
        handOverNs_.store(mean + (sample - mean) / 16, std::memory_order_relaxed);
    }
    // A timed wait that gave a cycle up ended `ns` after its deadline.
    void wokeLate(int64_t ns) {
        const int64_t sample = std::clamp<int64_t>(ns, 0, periodNs() / 4);
        if (sample > wakeLateNs_.load(std::memory_order_relaxed))
            wakeLateNs_.store(sample, std::memory_order_relaxed);
    }
    // A cycle began: a period's worth of the lateness seen fades.
    void cycleBegan() {
        const int64_t late = wakeLateNs_.load(std::memory_order_relaxed);
        if (late == 0) return;
        const int64_t fade = std::max<int64_t>(1, late * periodNs() / kWakeMemoryNs);
        wakeLateNs_.store(std::max<int64_t>(0, late - fade), std::memory_order_relaxed);
    }

private:
    std::atomic<int64_t> periodNs_{0};
    std::atomic<int64_t> handOverNs_{0};
    std::atomic<int64_t> wakeLateNs_{0};
};

}  // namespace zavo
