#pragma once
// The server's own handles of its clients' events. A slot's events are reached by the event
// number its client writes: the four events of a number are made once and handed to every
// slot that uses it, and the region's cells only show the handles (a client may overwrite
// them with anything). A number no slot uses any more keeps its events, so that the slot's
// next client of the same number gets the same ones (made anew, each would cost mappings that
// are never given back); such sets give way only when the cap is reached.
//
// Threads: take from the request loop and the driver's thread (under the pool's lock);
// handle from any thread, lock-free (the cycle's threads wake the slots with it); setCount
// and removedName from any thread.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/object_identity.h"
#include "platform/signal.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"

namespace zavo {

// Event numbers whose four events the server holds at once. A set no slot uses any more is
// closed, so only clients attached together count against it.
inline constexpr size_t kMaxEventSets = 1024;

class EventPool {
public:
    using Handles = std::array<EventHandle, kSlotEventCount>;

    explicit EventPool(size_t maxSets = kMaxEventSets) : maxSets_(maxSets) {}
    EventPool(const EventPool&) = delete;
    EventPool& operator=(const EventPool&) = delete;

    // Gives slot `index` the events of `number`, made now if no slot used the number before,
    // in the order of kSlotEvents; an event that could not be made is kNoEvent. Nothing when
    // the cap leaves no room for the number's set (the slot keeps no events then).
    std::optional<Handles> take(int32_t index, int32_t number);
    // The slot's handle of `which`; kNoEvent when never made.
    EventHandle handle(int32_t index, SlotEvent which) const {
        return slots_[index][slotEventIndex(which)].load(std::memory_order_acquire);
    }
    // Event sets held now.
    size_t setCount() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sets_.size();
    }
    // The name of an event made here that no longer refers to the object made under it
    // (removed, or replaced); empty while every name holds.
    std::string removedName();

private:
    struct Set {
        int32_t number;
        Handles handles;
        std::optional<ObjectId> ids[kSlotEventCount];  // the objects behind the names when made
    };
    // Under mutex_: closes the sets whose number no slot uses any more.
    void closeUnusedSets();

    const size_t maxSets_;
    std::mutex mutex_;
    std::vector<Set> sets_;
    std::atomic<EventHandle> slots_[kMaxClients][kSlotEventCount] = {};
    // Under mutex_: the number each slot's handles belong to, and whether it has them.
    int32_t numbers_[kMaxClients] = {};
    bool made_[kMaxClients] = {};
};

}  // namespace zavo
