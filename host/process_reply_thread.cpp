#include "host/process_reply_thread.h"

#include <chrono>

#include "platform/thread_priority.h"
#include "host/buffer_cycle.h"

namespace zavo {

void ProcessReplyThread::run() {
    setCurrentThreadPriority(kPriorityHighest);
    while (running) {
        // Until a reply comes, or the cycle's deadline when no reply comes.
        const auto limit = cycle_.replyWaitLimit();
        const WaitResult woke = workSignal_.signalAndWait(limit, &stopSignal, 1);
        if (!running) break;
        if (woke == WaitResult::Signalled) {
            cycle_.collectClientOutput();
        } else if (woke == WaitResult::Failed) {
            // A wait that fails at once (an event word spoilt by a foreign hand) must not
            // turn into a spin at this priority: the rest of the time is waited out.
            stopSignal.signalAndWait(limit);
            if (!running) break;
        }
        cycle_.giveUpOverdueCycle();
    }
}

}  // namespace zavo
