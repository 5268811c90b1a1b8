#pragma once
// Gathers client output in the lower-latency mode: while the loaded driver takes output-ready
// notices, this thread collects the replies and the buffer switch returns right after waking
// the clients.

#include "platform/signal.h"
#include "platform/worker_thread.h"

namespace zavo {

class BufferCycle;

class ProcessReplyThread : public WorkerThread {
public:
    ProcessReplyThread(BufferCycle& cycle, Signal& workSignal)
        : WorkerThread(StopWait::UntilEnded), cycle_(cycle), workSignal_(workSignal) {}
    ~ProcessReplyThread() override { stop(); }

    void run() override;

private:
    BufferCycle& cycle_;
    Signal& workSignal_;
};

}  // namespace zavo
