#pragma once
// Tests the slot locks of attached clients every few milliseconds, so that a client whose
// process has ended stops holding up the others' audio at once, long before the liveness
// rule would drop it.

#include "platform/worker_thread.h"

namespace zavo {

class ClientExchange;

class SlotWatcher : public WorkerThread {
public:
    explicit SlotWatcher(ClientExchange& exchange)
        : WorkerThread(StopWait::UntilEnded), exchange_(exchange) {}
    ~SlotWatcher() override { stop(); }

    void run() override;

private:
    ClientExchange& exchange_;
};

}  // namespace zavo
