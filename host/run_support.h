#pragma once
// What a run of the cycle keeps up beside it, from the driver's start to its stop: the
// driver's thread at time-critical from its first cycle on, the memory the cycle touches
// locked in RAM, and the processor keeper. The cycle tells it when a run starts and ends and
// when each cycle begins and is handed over; none of it is the cycle's own work.
//
// Threads:
//   request loop     addCycleMemory, runStarts, runEnded, setKeeperMode, setPeriod
//   driver's thread  holdCycleThread, cycleBegan, cycleDone; setPeriod (a rate change)
//   collecting       cycleDone
//   any thread       the read-only looks
// The cycle's calls take no lock, allocate nothing and, after a run's first cycle, make no
// system call.

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/memory_lock.h"
#include "platform/processor_keeper.h"
#include "platform/thread_priority.h"

namespace zavo {

class RunSupport {
public:
    RunSupport() = default;
    RunSupport(const RunSupport&) = delete;
    RunSupport& operator=(const RunSupport&) = delete;

    // Before a run: [start, start + bytes) is touched by its cycles; the most needed first.
    void addCycleMemory(const void* start, size_t bytes) { memoryLock_.add(start, bytes); }
    // A run starts: what was added is locked (a shortfall is logged once per process) and
    // the keeper wakes.
    void runStarts();
    // Once no cycle is under way any more: the driver's thread gets its own scheduling back
    // while the driver still runs it, the keeper sleeps and the memory is unlocked.
    void runEnded();
    // The nominal period from now on.
    void setPeriod(int64_t periodNs);

    // The driver's thread, every cycle: time-critical from the run's first cycle to its end.
    void holdCycleThread() { timeCritical_.hold(); }
    // Cycle `serial` (counting up, never wrapping) begins now / has been handed over.
    void cycleBegan(uint64_t serial) { keeper_.cycleBegan(serial); }
    void cycleDone(uint64_t serial) { keeper_.cycleDone(serial); }

    // The processor keeper's setting (off until set: the programs take it from the user's).
    // Takes effect at once, also during a run.
    void setKeeperMode(KeeperMode mode);
    KeeperMode keeperMode() const { return keeper_.mode(); }
    bool keeperRunning() const { return keeper_.running(); }
    // The keeper itself: what auto decided; a mode set on it takes effect at the next run.
    ProcessorKeeper& keeper() { return keeper_; }

    // What the run's lock of the cycle's memory took (any thread; zero between runs).
    MemoryLockReport memoryLockReport() const;
    // How often a driver's thread was raised to time-critical: once per thread and run.
    uint32_t priorityRaises() const { return timeCritical_.raises(); }

private:
    void publishLockReport();

    ThreadPriorityHold timeCritical_{kPriorityTimeCritical};
    ProcessorKeeper keeper_;
    std::atomic<bool> running_{false};
    std::atomic<int64_t> periodNs_{0};
    MemoryLock memoryLock_;  // request loop
    bool shortfallLogged_ = false;  // request loop
    // The lock's report, for other threads to read.
    std::atomic<size_t> lockWanted_{0};
    std::atomic<size_t> lockLocked_{0};
    std::atomic<int> lockError_{0};
};

}  // namespace zavo
