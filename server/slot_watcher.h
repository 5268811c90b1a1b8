#pragma once
// Tests the slot locks of attached clients every few milliseconds, so that a client whose
// process has ended stops holding up the others' audio at once, long before the liveness
// rule would drop it.

#include "platform/worker_thread.h"

namespace zavo {

class ZavoServer;

class SlotWatcher : public WorkerThread {
public:
    explicit SlotWatcher(ZavoServer* owner) : WorkerThread(StopWait::UntilEnded), owner_(owner) {}
    ~SlotWatcher() override { stop(); }

    void run() override;

private:
    ZavoServer* owner_;
};

}  // namespace zavo
