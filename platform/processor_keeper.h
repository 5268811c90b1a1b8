#pragma once
// Keeps one processor awake around the moment the next buffer cycle is due.
//
// Waking a thread on a sleeping processor costs tens of microseconds on virtual machines
// (the host must schedule the virtual processor again) and on processors in deep idle
// states; every cycle pays it once, when it wakes its first client. While streaming, the
// keeper thread sleeps until shortly before the next cycle is due and then spins, until that
// cycle's output is handed over or half a period has passed. It spins at the lowest
// scheduling class (SCHED_IDLE), on a processor other than the one the cycle last ran on, so
// that a woken client takes that processor at once and nothing else ever waits for it. The
// price is processor time: the lead plus the cycle, once per period.

#include <atomic>
#include <cstdint>
#include <thread>

namespace zavo {

class ProcessorKeeper {
public:
    ProcessorKeeper() = default;
    ~ProcessorKeeper();
    ProcessorKeeper(const ProcessorKeeper&) = delete;
    ProcessorKeeper& operator=(const ProcessorKeeper&) = delete;

    // Starts the thread if it is enabled, the machine has more than one processor and it
    // isn't running already. Not from the cycle.
    void start();
    // Ends the thread and forgets the cycles seen. Not from the cycle.
    void stop();
    // Off: start() starts nothing (stop() first to end a running keeper).
    void setEnabled(bool enabled) { enabled_.store(enabled); }

    // From the cycle: no lock, no system call. Cycle `cycle` (counting up) begins now.
    void cycleBegan(uint64_t cycle);
    // From whichever thread hands the output of `cycle` over.
    void cycleDone(uint64_t cycle) { done_.store(cycle, std::memory_order_release); }

private:
    void run();

    std::atomic<bool> enabled_{true};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> began_{0};
    std::atomic<uint64_t> done_{0};
    std::atomic<int64_t> beganAtNs_{0};
    std::atomic<int64_t> periodNs_{0};
    std::atomic<int32_t> cycleCpu_{-1};
    std::thread thread_;
};

}  // namespace zavo
