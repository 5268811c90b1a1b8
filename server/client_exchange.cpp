/*
 * Holds its collaborators by reference, owns the slot watcher, starts it at above-normal priority
 * and has the destructor end it, and wakes the request loop on demand.
 */
#include "server/client_exchange.h"

#include "platform/thread_priority.h"
#include "server/slot_watcher.h"

namespace zavo {

ClientExchange::ClientExchange(SharedMemory& memory, SharedRegion* region, DriverHost& driver,
                               BufferCycle& cycle, const std::atomic<bool>& running)
    : memory_(memory),
      region_(region),
      driver_(driver),
      cycle_(cycle),
      running_(running),
      slotWatcher_(std::make_unique<SlotWatcher>(*this)) {}

ClientExchange::~ClientExchange() { stopWatching(); }

void ClientExchange::startWatching() { slotWatcher_->start(kPriorityAboveNormal); }

void ClientExchange::stopWatching() { slotWatcher_->end(); }

void ClientExchange::wakeRequestLoop() {
    // Until setRequestLoopWake has stored a signal the pointer is null, and the wake is simply
    // dropped.
    if (Signal* wake = requestLoopWake_.load(std::memory_order_acquire)) wake->signal();
}

}  // namespace zavo
