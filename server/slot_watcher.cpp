#include "server/slot_watcher.h"

#include "platform/thread_priority.h"
#include "server/client_exchange.h"

namespace zavo {

void SlotWatcher::run() {
    setCurrentThreadPriority(kPriorityAboveNormal);
    while (running) {
        stopSignal.signalAndWait(kSlotLockCheckMs);
        if (!running) break;
        exchange_.checkSlotLocks();
    }
}

}  // namespace zavo
