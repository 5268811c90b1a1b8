#pragma once
// Tests the slot locks whenever one of their files is closed somewhere (a client's process
// that ends closes its lock), so that a client whose process has ended stops holding up the
// others' audio at once, long before the liveness rule would drop it, while an idle server
// sleeps. The request loop's slot pass tests them too, once a second.

#include <atomic>
#include <cstdint>

#include "platform/slot_lock.h"
#include "platform/worker_thread.h"

namespace zavo {

class ClientExchange;

// How long the watcher sleeps at most while a slot is in use and nothing is closed: the
// fallback for when the request loop is held up (a long driver call).
inline constexpr int32_t kSlotLockLookMs = 5000;

class SlotWatcher : public WorkerThread {
public:
    explicit SlotWatcher(ClientExchange& exchange)
        : WorkerThread(StopWait::UntilEnded), exchange_(exchange) {
        closes_.open();
    }
    ~SlotWatcher() override { end(); }

    void run() override;
    // Looks at the locks and their files now. Any thread.
    void lookNow() { closes_.interrupt(); }
    // The slots whose lock file's closes wake the watcher (bit i: slot i). Any thread.
    uint32_t watchedFiles() const { return watchedFiles_.load(std::memory_order_relaxed); }
    // Ends the thread; its wait is not on stopSignal alone.
    void end();

private:
    ClientExchange& exchange_;
    // Opened before the thread starts and closed after it has ended.
    LockCloseWatch closes_;
    std::atomic<uint32_t> watchedFiles_{0};
    // Set by end() before it wakes the thread: `running` must stay set until stop() runs.
    std::atomic<bool> ending_{false};
};

}  // namespace zavo
