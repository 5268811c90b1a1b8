#include "server/slot_watcher.h"

#include "platform/thread_priority.h"
#include "server/zavo_server.h"

namespace zavo {

void SlotWatcher::run() {
    setCurrentThreadPriority(kPriorityAboveNormal);
    while (running) {
        stopSignal.signalAndWait(kSlotLockCheckMs);
        if (!running) break;
        owner_->checkSlotLocks();
    }
}

}  // namespace zavo
