#include "server/slot_watcher.h"

#include <chrono>

#include "platform/thread_priority.h"
#include "server/client_exchange.h"

namespace zavo {

namespace {

// After a close the kernel releases the file's lock a moment later, and the process that
// closed it may be preempted in between: the locks are tested again this often for a while.
constexpr int32_t kAfterCloseLookMs = 20;
constexpr auto kAfterCloseSpell = std::chrono::milliseconds(300);

}  // namespace

void SlotWatcher::run() {
    using Clock = std::chrono::steady_clock;
    setCurrentThreadPriority(kPriorityAboveNormal);
    // Without the kernel's file events the locks are tested every few milliseconds.
    const bool events = closes_.isOpen();
    Clock::time_point quickUntil{};
    while (running && !ending_) {
        // Lock files come into being with a slot's first client and stay.
        uint32_t watched = watchedFiles_.load(std::memory_order_relaxed);
        for (int32_t i = 0; i < kMaxClients && events; ++i)
            if ((watched & (1u << i)) == 0 && closes_.add(slotLockName(i))) watched |= 1u << i;
        watchedFiles_.store(watched, std::memory_order_relaxed);
        const ClientExchange::LockLook look = exchange_.checkSlotLocks();
        if (!events) {
            stopSignal.signalAndWait(kAfterCloseLookMs);
            continue;
        }
        int32_t timeoutMs = look.inUse != 0 ? kSlotLockLookMs : -1;
        if (look.again || Clock::now() < quickUntil) timeoutMs = kAfterCloseLookMs;
        const LockCloseWatch::Woke woke = closes_.wait(timeoutMs);
        if (woke == LockCloseWatch::Woke::Closed) quickUntil = Clock::now() + kAfterCloseSpell;
        if (woke == LockCloseWatch::Woke::Forgotten) {
            watchedFiles_.store(0, std::memory_order_relaxed);
            quickUntil = Clock::now() + kAfterCloseSpell;
        }
    }
}

void SlotWatcher::end() {
    // The thread sees `ending_` before its next wait, or the interrupt ends that wait.
    ending_ = true;
    closes_.interrupt();
    stop();
}

}  // namespace zavo
