#include "server/process_reply_thread.h"

#include <chrono>

#include "platform/thread_priority.h"
#include "server/zavo_server.h"

namespace zavo {

void ProcessReplyThread::run() {
    using Clock = std::chrono::steady_clock;
    setCurrentThreadPriority(kPriorityHighest);
    while (running) {
        const auto begun = Clock::now();
        const bool signalled = workSignal_->signalAndWait(500, &stopSignal, 1);
        if (!running) break;
        if (signalled) {
            owner_->collectClientOutput();
            continue;
        }
        // A wait that fails at once (an event word spoilt by a foreign hand) must not turn
        // into a spin at this priority: the rest of the time-out is waited out.
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
        if (waited < 500) stopSignal.signalAndWait(static_cast<int32_t>(500 - waited));
    }
}

}  // namespace zavo
