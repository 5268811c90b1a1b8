#include "server/process_reply_thread.h"

#include <chrono>

#include "platform/thread_priority.h"
#include "server/zavo_server.h"

namespace zavo {

void ProcessReplyThread::run() {
    setCurrentThreadPriority(kPriorityHighest);
    while (running) {
        // Until a reply comes, or the cycle's deadline when no reply comes.
        const auto limit = owner_->replyWaitLimit();
        const WaitResult woke = workSignal_->waitUntil(limit, &stopSignal, 1);
        if (!running) break;
        if (woke == WaitResult::Signalled) {
            owner_->collectClientOutput();
        } else if (woke == WaitResult::Failed) {
            // A wait that fails at once (an event word spoilt by a foreign hand) must not
            // turn into a spin at this priority: the rest of the time is waited out.
            stopSignal.signalAndWaitUntil(limit);
            if (!running) break;
        }
        owner_->giveUpOverdueCycle();
    }
}

}  // namespace zavo
