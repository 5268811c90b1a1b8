/*
 * Drives one slot of the shared region by hand. open maps the region and opens the request event,
 * claim takes a slot and opens its events, post and postEagerly write a command and wait for the
 * reply, and giveBack or leave let the slot go. The event handles and the lock are kept across
 * claims of the same index, and leave closes them. open must succeed before claim, and a claim
 * must succeed before post, notifications or slot().
 */
#include "tests/support/raw_client.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

namespace zavo::test {

// Closes the events and the lock but leaves inUse set, as a client that dies without giving its
// slot back would.
RawClient::~RawClient() {
    leave();
}

bool RawClient::open() {
    region_ = regionAt(memory_.map(kSharedRegionName, kSharedRegionSize));
    return region_ != nullptr && request_.create(kRequestEventName);
}

int RawClient::claim(int index, const std::string& name, bool takeLock, bool markLock) {
    lock_.release();
    // A negative index scans all kMaxClients slots; index 3 tries slot 3 alone.
    for (int i = index < 0 ? 0 : index; i < (index < 0 ? kMaxClients : index + 1); ++i) {
        ClientSlot& candidate = region_->slots[i];
        if (sharedLoad(candidate.inUse) != 0) continue;
        sharedStore(candidate.keepAlive, 0);
        sharedStore(candidate.eventNumber, i);
        int32_t expected = 0;
        // Only the caller whose exchange turns 0 into 1 owns the slot; any other caller moves on
        // to the next index.
        if (!std::atomic_ref<int32_t>(candidate.inUse).compare_exchange_strong(expected, 1))
            continue;
        sharedStore(candidate.command, 0);
        std::memset(candidate.clientName, 0, sizeof candidate.clientName);
        // The name is widened byte by byte to char16_t and cut short so at least one zero from the
        // memset ends it.
        for (size_t k = 0; k < name.size() && k + 1 < std::size(candidate.clientName); ++k)
            candidate.clientName[k] = static_cast<char16_t>(static_cast<unsigned char>(name[k]));
        // The events of a slot claimed again are kept: handles are never reused in a
        // process, so opening them anew for every claim would use them up.
        if (index_ != i || events_[0] == kNoEvent) {
            // For a different slot, or with no events open, the old handles and lock are closed
            // before this slot's events are opened.
            leave();
            for (SlotEvent which : kSlotEvents)
                events_[slotEventIndex(which)] = Signal::createEvent(slotEventName(which, i));
        }
        index_ = i;
        // marked_ is set only when the lock is actually acquired; without markLock the lock is
        // taken and the result is ignored.
        marked_ = takeLock && markLock && lock_.acquire(i, 20) == SlotLockResult::Acquired;
        if (takeLock && !markLock) lock_.acquire(i, 20);
        if (marked_) sharedStore(candidate.lockHeld, 1);
        return i;
    }
    return -1;
}

std::optional<int32_t> RawClient::post(int32_t command, int32_t timeoutMs) {
    const EventHandle reply = events_[slotEventIndex(SlotEvent::CommandReply)];
    Signal::signalAndWait(reply, 0);  // a reply left over from an earlier command given up
    sharedStore(slot().command, command);
    request_.signal();
    if (!Signal::signalAndWait(reply, timeoutMs)) return std::nullopt;
    return sharedLoad(slot().result);
}

std::optional<int32_t> RawClient::postEagerly(int32_t command, int32_t timeoutMs) {
    const EventHandle reply = events_[slotEventIndex(SlotEvent::CommandReply)];
    Signal::signalAndWait(reply, 0);
    sharedStore(slot().command, command);
    request_.signal();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Ends when the reply event is seen or command has been put back to 0, whichever comes first;
    // result is read in both cases.
    while (!Signal::signalAndWait(reply, 0) && sharedLoad(slot().command) != 0) {
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::yield();
    }
    return sharedLoad(slot().result);
}

void RawClient::giveBack() {
    if (marked_)
        sharedStore(slot().lockHeld, 0);
    else
        lock_.release();
    int32_t mine = 1;
    // The exchange clears inUse only if it still holds 1.
    std::atomic_ref<int32_t>(slot().inUse).compare_exchange_strong(mine, 0);
    leave();
}

void RawClient::leave() {
    for (EventHandle& handle : events_) {
        Signal::closeEvent(handle);
        handle = kNoEvent;
    }
    lock_.release();
}

std::optional<int32_t> RawClient::waitForNotification(int32_t timeoutMs) {
    if (!Signal::signalAndWait(events_[slotEventIndex(SlotEvent::ServerRequest)], timeoutMs))
        return std::nullopt;
    return sharedLoad(slot().notification);
}

void RawClient::answerNotification(int32_t answer) {
    // The answer is stored before the event is set, so the server finds it once it wakes.
    sharedStore(slot().notificationReply, answer);
    Signal::signal(events_[slotEventIndex(SlotEvent::ServerRequestReply)]);
}

}  // namespace zavo::test
