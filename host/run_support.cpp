/*
 * Keeps a run's side work in step with the driver. runStarts locks the added memory, mirrors the
 * lock's report into atomics, marks the run as running and starts the keeper at the stored period;
 * runEnded undoes these steps. The stored period and running flag let setKeeperMode restart the
 * keeper mid-run at the current period. Other threads read the lock report through the atomics
 * rather than the MemoryLock the request loop owns.
 */
#include "host/run_support.h"

#include <cstdio>
#include <cstring>

#include "platform/log.h"

namespace zavo {

void RunSupport::runStarts() {
    const MemoryLockReport report = memoryLock_.lock();
    publishLockReport();
    running_.store(true);
    keeper_.start(periodNs_.load(std::memory_order_relaxed));
    // Said once: every start would repeat it.
    if (report.complete() || shortfallLogged_) return;
    shortfallLogged_ = true;
    char line[256];
    std::snprintf(line, sizeof line,
                  "The cycle's memory is locked in RAM only in part (%zu of %zu KiB: %s); "
                  "raise RLIMIT_MEMLOCK for the rest.",
                  report.lockedBytes / 1024, report.wantedBytes / 1024, std::strerror(report.error));
    logMessage(line);
}

void RunSupport::runEnded() {
    running_.store(false);
    // No switch raises a thread any more: the driver's thread gets its own scheduling back
    // while the driver still runs it.
    timeCritical_.release();
    // The report is published again after the unlock, so between runs readers see the unlocked
    // figures.
    keeper_.stop();
    memoryLock_.unlock();
    publishLockReport();
}

void RunSupport::setPeriod(int64_t periodNs) {
    periodNs_.store(periodNs, std::memory_order_relaxed);
    keeper_.setPeriod(periodNs);
}

void RunSupport::setKeeperMode(KeeperMode mode) {
    // The keeper is stopped before the mode changes and restarted only during a run; between runs,
    // the new mode waits for runStarts.
    keeper_.stop();
    keeper_.setMode(mode);
    if (running_.load()) keeper_.start(periodNs_.load(std::memory_order_relaxed));
}

MemoryLockReport RunSupport::memoryLockReport() const {
    MemoryLockReport report;
    report.wantedBytes = lockWanted_.load(std::memory_order_relaxed);
    report.lockedBytes = lockLocked_.load(std::memory_order_relaxed);
    report.error = lockError_.load(std::memory_order_relaxed);
    return report;
}

void RunSupport::publishLockReport() {
    const MemoryLockReport& report = memoryLock_.report();
    lockWanted_.store(report.wantedBytes, std::memory_order_relaxed);
    lockLocked_.store(report.lockedBytes, std::memory_order_relaxed);
    lockError_.store(report.error, std::memory_order_relaxed);
}

}  // namespace zavo
