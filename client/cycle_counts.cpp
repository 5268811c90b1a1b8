/*
 * Reads the server's shared cycle statistics record and turns it into the public counter and load
 * structs or, for the notification thread, into counts that have grown since the previous poll.
 * copy is the only way in to the shared record. It opens the record lazily under the mutex, so
 * after forget closes it, the next read opens whatever record the current server publishes. poll
 * keeps the last counts in the seen fields and reports differences only while the same slot still
 * carries the same attach serial, so a new client or server starts from zero rather than reporting
 * its whole history.
 */
#include "client/cycle_counts.h"

#include <algorithm>

namespace zavo::client {

namespace {

// Growth since the last look, saturated at UINT32_MAX. For example, now 7 and before 4 give 3; a
// count that went down, as after a restart, gives 0 instead of wrapping around.
uint32_t counted(uint64_t now, uint64_t before) {
    return now > before ? static_cast<uint32_t>(std::min<uint64_t>(now - before, UINT32_MAX)) : 0;
}

}  // namespace

bool CycleCounts::copy(CycleStats& stats) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The open is retried on every call after a failed open or after forget.
    if (!shared_.isOpen()) shared_.open(kCycleStatsName);
    return shared_.isOpen() && readCycleStats(shared_, stats);
}

void CycleCounts::forget() {
    std::lock_guard<std::mutex> lock(mutex_);
    shared_.close();
    seen_ = false;
}

bool CycleCounts::read(int32_t slot, ZavoClientCounters* counters) {
    // The slot is range-checked before it indexes stats.clients.
    if (slot < 0 || slot >= kMaxClients || counters == nullptr) return false;
    CycleStats stats;
    if (!copy(stats)) return false;
    const CycleStatsClient& own = stats.clients[slot];
    *counters = ZavoClientCounters{};
    counters->cyclesWoken = own.cyclesWoken;
    counters->repliesLate = own.repliesLate;
    counters->repliesMissed = own.repliesMissed;
    counters->lastProcessNs = own.lastProcessNs;
    counters->meanProcessNs = own.meanProcessNs;
    counters->maxProcessNs = own.maxProcessNs;
    counters->serverCycles = stats.cycles;
    counters->incompleteCycles = stats.incompleteCycles;
    counters->periodNs = stats.periodNs;
    counters->deadlineNs = stats.deadlineNs;
    return true;
}

bool CycleCounts::readLoad(ZavoCycleLoad* load) {
    CycleStats stats;
    if (load == nullptr || !copy(stats)) return false;
    load->periodNs = stats.periodNs;
    load->lastCycleNs = stats.lastCycleNs;
    load->meanCycleNs = stats.meanCycleNs;
    load->maxCycleNs = stats.maxCycleNs;
    return true;
}

CycleCounts::Change CycleCounts::poll(int32_t slot) {
    Change change;
    CycleStats stats;
    // A bad slot or an unreadable record returns an all-zero Change and leaves the baseline
    // untouched.
    if (slot < 0 || slot >= kMaxClients || !copy(stats)) return change;
    const CycleStatsClient& own = stats.clients[slot];
    // Deltas are taken only against a baseline of this same slot and attach serial.
    if (seen_ && slot == seenSlot_ && own.attachSerial == seenSerial_) {
        change.late = counted(own.repliesLate, seenLate_);
        change.missed = counted(own.repliesMissed, seenMissed_);
        // A cycle this client missed is incomplete too: only the rest is someone else's.
        const uint32_t incomplete = counted(stats.incompleteCycles, seenIncomplete_);
        // For example, incomplete grew by 5 and missed by 2, so 3 cycles lacked someone else; min
        // keeps the result at 0 when missed exceeds incomplete.
        change.incomplete = incomplete - std::min(change.missed, incomplete);
    }
    // The baseline is stored even when no delta was reported, so the first poll after a change
    // yields zeros.
    seen_ = true;
    seenSlot_ = slot;
    seenSerial_ = own.attachSerial;
    seenLate_ = own.repliesLate;
    seenMissed_ = own.repliesMissed;
    seenIncomplete_ = stats.incompleteCycles;
    return change;
}

}  // namespace zavo::client
