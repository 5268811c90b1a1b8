#include "server/process_reply_thread.h"

#include "platform/thread_priority.h"
#include "server/zavo_server.h"

namespace zavo {

void ProcessReplyThread::run() {
    setCurrentThreadPriority(kPriorityHighest);
    while (running) {
        const bool signalled = workSignal_->signalAndWait(500, &stopSignal, 1);
        if (!running) break;
        if (signalled) owner_->collectClientOutput();
    }
}

}  // namespace zavo
