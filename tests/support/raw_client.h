#pragma once
// A client that speaks the protocol by hand, as the README's protocol section describes it
// and as a client written in another language would: it claims a slot, posts commands and
// waits for the slot's reply event, never reading `command` before the event has come.
// Used in the test process and by the raw_client program.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"

namespace zavo::test {

class RawClient {
public:
    RawClient() = default;
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Maps the region and opens the request event; false when either fails.
    bool open();
    SharedRegion& region() { return *region_; }

    // Claims slot `index` (-1: the first free one) as the README says: keepAlive and the
    // event number, then the compare-and-swap of inUse, then command cleared and the name
    // written; opens the slot's events and, with `takeLock`, takes its lock and (with
    // `markLock`, as the protocol now asks; a client written before the mark does not) marks
    // it held in the slot. The slot's index, or -1 when it could not be had.
    int claim(int index, const std::string& name, bool takeLock, bool markLock = true);
    int index() const { return index_; }
    ClientSlot& slot() { return region_->slots[index_]; }
    bool holdsLock() const { return lock_.held(); }

    // Writes `command`, sets the request event and waits up to `timeoutMs` for the reply
    // event; then `result`, or nothing when the event did not come.
    std::optional<int32_t> post(int32_t command, int32_t timeoutMs = 5000);
    // The same for a client that also takes `command` back at 0 for the answer (a failed
    // Attach on a slot whose events were never made sets no reply event), looking at both
    // without sleeping: as fast as a client can repeat a command.
    std::optional<int32_t> postEagerly(int32_t command, int32_t timeoutMs = 5000);
    // Gives the claim back without a Detach (the lock's mark cleared, inUse 1 -> 0) and lets
    // go of the lock. A client that did not mark its lock lets go of it first, then of the
    // slot (as clients did before the mark).
    void giveBack();
    // Lets go of the slot's events and lock (after a Detach, or to die as a client would).
    void leave();
    void releaseLock() { lock_.release(); }

    void keepAlive() { sharedStore(slot().keepAlive, 0); }
    // Waits for a notification on the slot's request event; its code, or nothing.
    std::optional<int32_t> waitForNotification(int32_t timeoutMs);
    void answerNotification(int32_t answer);

private:
    SharedMemory memory_;
    SharedRegion* region_ = nullptr;
    Signal request_;
    int index_ = -1;
    SlotLock lock_;
    bool marked_ = false;
    EventHandle events_[kSlotEventCount] = {};
};

}  // namespace zavo::test
