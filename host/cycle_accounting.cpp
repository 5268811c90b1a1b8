/*
 * Keeps the buffer cycle's counters: WindowedTime sums, counts and tracks the peak of a measured
 * time within one-second windows and rolls each finished window into its "previous" figures, while
 * CycleAccounting records each cycle's start, wake and woken slots in the marks of its accumulator
 * set and charges replies, late replies and misses to per-slot counters. For a set, cycleBegan
 * must come before replyTaken, handedOver or handOverLost, which read that set's marks. snapshot
 * copies everything into a CycleStats record for the request loop.
 */
#include "host/cycle_accounting.h"

#include <algorithm>
#include <bit>

namespace zavo {

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;

// Lifts `maximum` to `value` only if it is larger; a failed exchange reloads `seen`, so the loop
// ends once another thread has stored something at least as large.
void raiseTo(std::atomic<int64_t>& maximum, int64_t value) {
    int64_t seen = maximum.load(kRelaxed);
    while (value > seen && !maximum.compare_exchange_weak(seen, value, kRelaxed)) {
    }
}

}  // namespace

void WindowedTime::add(int64_t valueNs, int64_t nowNs) {
    // A negative time, such as from clocks read out of order, counts as 0.
    valueNs = std::max<int64_t>(valueNs, 0);
    const int64_t start = windowStartNs_.load(kRelaxed);
    // A start of 0 marks an empty history: the first sample opens the window instead of closing
    // one.
    if (start == 0) {
        windowStartNs_.store(nowNs, kRelaxed);
    } else if (nowNs - start >= kWindowNs) {
        // Closing a window: a sum of 3000 over 4 samples leaves a previous mean of 750. The sample
        // that closes the window is counted in the new one.
        const int64_t count = count_.load(kRelaxed);
        previousMean_.store(count > 0 ? sum_.load(kRelaxed) / count : 0, kRelaxed);
        previousMax_.store(max_.load(kRelaxed), kRelaxed);
        sum_.store(0, kRelaxed);
        count_.store(0, kRelaxed);
        max_.store(0, kRelaxed);
        windowStartNs_.store(nowNs, kRelaxed);
    }
    last_.store(valueNs, kRelaxed);
    sum_.fetch_add(valueNs, kRelaxed);
    count_.fetch_add(1, kRelaxed);
    raiseTo(max_, valueNs);
}

int64_t WindowedTime::mean() const {
    // Until a first window has closed (previous mean -1), the mean of the open window is reported.
    if (const int64_t previous = previousMean_.load(kRelaxed); previous >= 0) return previous;
    const int64_t count = count_.load(kRelaxed);
    return count > 0 ? sum_.load(kRelaxed) / count : 0;
}

int64_t WindowedTime::maximum() const {
    // Peak of the last closed window and the open one, so it covers one to two seconds.
    return std::max(previousMax_.load(kRelaxed), max_.load(kRelaxed));
}

void WindowedTime::clear() {
    last_.store(0, kRelaxed);
    windowStartNs_.store(0, kRelaxed);
    sum_.store(0, kRelaxed);
    count_.store(0, kRelaxed);
    max_.store(0, kRelaxed);
    // -1 puts mean() back on the open window's figures.
    previousMean_.store(-1, kRelaxed);
    previousMax_.store(0, kRelaxed);
}

void CycleAccounting::switchStamped(int64_t systemTimeNs, int64_t periodNs) {
    // An unstamped switch leaves the previous stamp as it was, so the next gap is measured from
    // the last stamp there was.
    if (systemTimeNs == 0) return;
    // A driver that stamps its switches tells how regular they come: a gap of more than
    // one and a half periods is a switch the driver itself was late with.
    const int64_t previous = previousStampNs_.exchange(systemTimeNs, kRelaxed);
    // With a 10 ms period the limit is 15 ms, so a 16 ms gap counts as late. The first switch of a
    // run has no previous stamp and is never counted.
    if (previous != 0 && periodNs > 0 && systemTimeNs - previous > periodNs + periodNs / 2)
        driverLate_.fetch_add(1, kRelaxed);
}

void CycleAccounting::cycleBegan(int set, int64_t startNs, int64_t wakeNs, uint32_t woken,
                                 bool mixing) {
    CycleMarks& marks = cycles_[set & 1];
    marks.startNs.store(startNs, kRelaxed);
    marks.wakeNs.store(wakeNs, kRelaxed);
    marks.woken.store(woken, kRelaxed);
    cycleCount_.fetch_add(1, kRelaxed);
    for (uint32_t bits = woken; bits != 0; bits &= bits - 1) {
        Slot& slot = slots_[std::countr_zero(bits)];
        slot.woken.fetch_add(1, kRelaxed);
        int64_t none = 0;
        // Stored only when no wake is pending, which keeps the oldest unanswered wake.
        slot.unansweredWakeNs.compare_exchange_strong(none, wakeNs, kRelaxed);
    }
    if (!mixing) handOverLost(set, woken);
}

void CycleAccounting::replyTaken(int32_t index, int set, int64_t nowNs) {
    const CycleMarks& marks = cycles_[set & 1];
    Slot& slot = slots_[index];
    // Without a pending wake, the time runs from this cycle's own wake.
    const int64_t woke = slot.unansweredWakeNs.exchange(0, kRelaxed);
    slot.processing.add(nowNs - (woke != 0 ? woke : marks.wakeNs.load(kRelaxed)), nowNs);
    slot.lastReplyOffsetNs.store(nowNs - marks.startNs.load(kRelaxed), kRelaxed);
}

void CycleAccounting::replyLate(int32_t index, int64_t nowNs) {
    Slot& slot = slots_[index];
    slot.late.fetch_add(1, kRelaxed);
    // Its time counts too: the long ones are the ones that matter.
    if (const int64_t woke = slot.unansweredWakeNs.exchange(0, kRelaxed); woke != 0)
        slot.processing.add(nowNs - woke, nowNs);
}

void CycleAccounting::handedOver(int set, uint32_t missing, int64_t nowNs) {
    const CycleMarks& marks = cycles_[set & 1];
    const int64_t startNs = marks.startNs.load(kRelaxed);
    cycleTime_.add(nowNs - startNs, nowNs);
    // Bits of slots this cycle did not wake are ignored; incomplete grows by one per cycle, not
    // per slot.
    missing &= marks.woken.load(kRelaxed);
    if (missing != 0) incomplete_.fetch_add(1, kRelaxed);
    for (uint32_t bits = missing; bits != 0; bits &= bits - 1)
        slots_[std::countr_zero(bits)].missed.fetch_add(1, kRelaxed);
    lastCycleStartNs_.store(startNs, kRelaxed);
    lastCycleWoken_.store(marks.woken.load(kRelaxed), kRelaxed);
    lastCycleMissing_.store(missing, kRelaxed);
}

void CycleAccounting::handOverLost(int set, uint32_t missing) {
    const CycleMarks& marks = cycles_[set & 1];
    const uint32_t woken = marks.woken.load(kRelaxed);
    missing &= woken;
    // A lost cycle is always counted incomplete, whoever answered.
    incomplete_.fetch_add(1, kRelaxed);
    for (uint32_t bits = missing; bits != 0; bits &= bits - 1)
        slots_[std::countr_zero(bits)].missed.fetch_add(1, kRelaxed);
    lastCycleStartNs_.store(marks.startNs.load(kRelaxed), kRelaxed);
    lastCycleWoken_.store(woken, kRelaxed);
    // The cycle went without everyone's output.
    lastCycleMissing_.store(woken, kRelaxed);
}

void CycleAccounting::clearSlot(int32_t index) {
    Slot& slot = slots_[index];
    // A new serial tells a reader of the stats that the slot holds a different client.
    slot.attachSerial.fetch_add(1, kRelaxed);
    slot.woken.store(0, kRelaxed);
    slot.late.store(0, kRelaxed);
    slot.missed.store(0, kRelaxed);
    slot.lastReplyOffsetNs.store(0, kRelaxed);
    slot.unansweredWakeNs.store(0, kRelaxed);
    slot.processing.clear();
}

void CycleAccounting::snapshot(CycleStats& stats) const {
    // Each figure is loaded on its own, so they may come from slightly different moments.
    stats.cycles = cycleCount_.load(kRelaxed);
    stats.incompleteCycles = incomplete_.load(kRelaxed);
    stats.driverLateCycles = driverLate_.load(kRelaxed);
    stats.driverOverloads = driverOverloads_.load(kRelaxed);
    stats.lastCycleNs = cycleTime_.last();
    stats.meanCycleNs = cycleTime_.mean();
    stats.maxCycleNs = cycleTime_.maximum();
    stats.lastCycleStartNs = lastCycleStartNs_.load(kRelaxed);
    stats.lastCycleWoken = lastCycleWoken_.load(kRelaxed);
    stats.lastCycleMissing = lastCycleMissing_.load(kRelaxed);
    for (int32_t i = 0; i < kMaxClients; ++i) {
        const Slot& slot = slots_[i];
        CycleStatsClient& client = stats.clients[i];
        client.attachSerial = slot.attachSerial.load(kRelaxed);
        client.cyclesWoken = slot.woken.load(kRelaxed);
        client.repliesLate = slot.late.load(kRelaxed);
        client.repliesMissed = slot.missed.load(kRelaxed);
        client.lastProcessNs = slot.processing.last();
        client.meanProcessNs = slot.processing.mean();
        client.maxProcessNs = slot.processing.maximum();
        client.lastReplyOffsetNs = slot.lastReplyOffsetNs.load(kRelaxed);
    }
}

}  // namespace zavo
