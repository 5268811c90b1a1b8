// What the server does beyond the liveness rule when a client's process has ended or when
// the names of its objects are removed under it: slot locks tested every few milliseconds
// (those of attached clients and of claims), dead slots dropped at once, and one clear line
// when a name no longer reaches the server.

#include <bit>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/log.h"
#include "platform/object_names.h"
#include "protocol/client_name.h"
#include "protocol/protocol.h"
#include "server/client_exchange.h"
#include "server/slot_watcher.h"

namespace zavo {

void ClientExchange::watchSlotLock(int32_t index) {
    const uint32_t bit = 1u << index;
    std::lock_guard<std::mutex> lock(slotLockMutex_);
    lostSlots_.fetch_and(~bit, std::memory_order_acq_rel);
    // Opened afresh for every Attach: the watch must follow this client's file, and only a
    // lock held now is this client's.
    LockWatch& watch = slotLocks_[index];
    std::string problem;
    if (watch.open(slotLockName(index), &problem)) {
        if (watch.state() != LockState::Held) watch.close();
        // Its file's closes wake the watcher from now on.
        slotWatcher_->lookNow();
        return;
    }
    // Someone else's object under the name: the client is kept by the keep-alive rule alone.
    if (problem.empty()) return;
    char line[512];
    std::snprintf(line, sizeof line, "*** ERROR: slot %d's lock file is not usable: %s",
                  static_cast<int>(index), problem.c_str());
    logMessage(line);
}

void ClientExchange::releaseSlot(int32_t index) {
    const uint32_t bit = 1u << index;
    // The next client of this slot must not be heard with this one's samples: a reply
    // that leaves a wanted channel unwritten would otherwise mix them in again.
    if (SharedRegion* r = region_) {
        const auto offset = reinterpret_cast<const uint8_t*>(r->slots[index].outputSamples) -
                            reinterpret_cast<const uint8_t*>(r);
        memory_.zero(static_cast<std::size_t>(offset), sizeof(r->slots[index].outputSamples));
    }
    {
        // What the watcher saw of this client's lock says nothing of the slot's next one.
        std::lock_guard<std::mutex> lock(slotLockMutex_);
        slotLocks_[index].close();
        claimWatches_[index].reset();
        lostSlots_.fetch_and(~bit, std::memory_order_acq_rel);
    }
    // The slot keeps its events: the reply to the command that freed it (Detach, a refused
    // Attach) is set with them, and the slot's next client of the same number inherits them
    // (made anew, each would cost mappings that are never given back). Sets that no slot
    // refers to give way only when the cap is reached.
    attachedSlots_ &= ~bit;
    markedSlots_ &= ~bit;
    forgetLateness(index);
    awaitingReattach_.fetch_and(~bit, std::memory_order_acq_rel);
    // The cycle under way may have woken the slot and wait for it: it need not any more.
    cycle_.wakeCollector();
}

ClientExchange::LockLook ClientExchange::checkSlotLocks() {
    uint32_t found = 0;
    LockLook look;
    const auto now = std::chrono::steady_clock::now();
    {
        std::lock_guard<std::mutex> lock(slotLockMutex_);
        for (int32_t i = 0; i < kMaxClients; ++i) {
            LockWatch& watch = slotLocks_[i];
            ClaimWatch& claim = claimWatches_[i];
            if (region_ != nullptr && sharedLoad(region_->slots[i].inUse) != 0)
                look.inUse |= 1u << i;
            if (watch.isOpen()) {
                // Held at Attach: this client's own lock; free now means it has ended.
                claim.reset();
                if (watch.state() != LockState::Free) continue;
                watch.close();
                found |= 1u << i;
                continue;
            }
            if (region_ == nullptr || sharedLoad(region_->slots[i].inUse) == 0) {
                claim.reset();
                continue;
            }
            if (watchClaim(i, claim, now)) found |= 1u << i;
            look.again = look.again || claim.freeSince.has_value();
        }
        if (found != 0) lostSlots_.fetch_or(found, std::memory_order_acq_rel);
    }
    if (found != 0) {
        // A cycle may be waiting for one of them; its reply will never come.
        cycle_.wakeCollector();
        wakeRequestLoop();
    }
    return look;
}

void ClientExchange::lookAtSlotLocks() {
    const LockLook look = checkSlotLocks();
    if (look.again || (look.inUse & ~slotWatcher_->watchedFiles()) != 0) slotWatcher_->lookNow();
}

bool ClientExchange::watchClaim(int32_t index, ClaimWatch& claim,
                                std::chrono::steady_clock::time_point now) {
    // A slot in use whose lock was not held at an Attach: claimed and not attached yet, or
    // attached after its client had let go. A client without the lock keeps the keep-alive
    // rule, so the lock tells only once it is known to be the claimer's: marked held in the
    // slot by the claimer itself, or seen held. Either way it must be free now.
    if (!claim.lock.isOpen() && !claim.lock.open(slotLockName(index))) return false;
    switch (claim.lock.state()) {
        case LockState::Held:
            claim.seenHeld = true;
            claim.freeSince.reset();
            return false;
        case LockState::Free: {
            // The mark goes before the lock when a live client gives its slot back.
            const bool marked = sharedLoad(region_->slots[index].lockHeld) != 0;
            if (!marked && !claim.seenHeld) return false;
            if (!claim.freeSince) claim.freeSince = now;
            // Seen held and free now, unmarked, may be a slot given back and claimed again
            // between two looks, whose new client takes its lock within moments.
            if (!marked && now - *claim.freeSince < std::chrono::milliseconds(kClaimGoneMs))
                return false;
            claim.reset();
            return true;
        }
        case LockState::Unknown:
            break;
    }
    return false;
}

void ClientExchange::dropLostClients() {
    const uint32_t lost = lostSlots_.load(std::memory_order_acquire);
    if (lost != 0) dropSlots(lost);
}

void ClientExchange::dropSlots(uint32_t slots) {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    for (uint32_t bits = slots; bits != 0; bits &= bits - 1) {
        const int32_t index = std::countr_zero(bits);
        ClientSlot& slot = r->slots[index];
        if (sharedLoad(slot.inUse) == 0) {
            releaseSlot(index);
            continue;
        }
        // Its client may have given it back and another claimed it since the mark: one whose
        // lock is held now is alive.
        LockWatch now;
        if (now.open(slotLockName(index)) && now.state() == LockState::Held) {
            lostSlots_.fetch_and(~(1u << index), std::memory_order_acq_rel);
            continue;
        }
        // A client that marked its lock clears the mark before it gives the slot back, and
        // a dead one leaves it. Mark gone: given back, and claimed again since by a client
        // that has not taken its lock yet, which must not be dropped for the last one.
        if ((markedSlots_ & (1u << index)) != 0 && sharedLoad(slot.lockHeld) == 0) {
            releaseSlot(index);
            continue;
        }
        dropClient(slot);
    }
    // A slot its client gave back before its lock went may have been the last in use.
    closeDriverIfUnused();
}

void ClientExchange::closeDriverIfUnused() {
    const bool wasLoaded = driver_.loaded();
    driver_.closeDriver();
    if (!wasLoaded || driver_.loaded()) return;
    // The close found every slot free. A client attached until then gave its slot back; were
    // its lock's watch kept, finding that lock free would drop the slot's next claimant.
    const uint32_t kept = attachedSlots_ | awaitingReattach_.load(std::memory_order_acquire);
    for (uint32_t bits = kept; bits != 0; bits &= bits - 1) releaseSlot(std::countr_zero(bits));
}

void ClientExchange::dropClient(ClientSlot& slot) {
    // Freed before the mark goes, so that no cycle in between counts the slot. Nobody else
    // can take a slot that is in use, so nothing of a new client is touched here. A reset
    // pending for it ends too: its client will not come back.
    freeSlot(slot);
    sharedStore(slot.resetPending, 0);
    releaseSlot(slotIndexOf(slot));
    char line[600];
    std::snprintf(line, sizeof line, "!!!LOST CONNECTION TO %s", slotClientNameUtf8(slot).c_str());
    logMessage(line);
    closeDriverIfUnused();
}

void ClientExchange::forgetLateness(int32_t index) {
    cycle_.forgetLateness(index);
    cycle_.accounting().clearSlot(index);
    latenessLog_.forget(index, cycle_.lateEpisodes(index));
}

void ClientExchange::reportLateClients() {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    const CycleAccounting& counts = cycle_.accounting();
    const uint32_t late = cycle_.lateSlots();
    LatenessLog::SlotViews slots;
    for (int32_t i = 0; i < kMaxClients; ++i) {
        const uint32_t bit = 1u << i;
        const bool attached = (attachedSlots_ & bit) != 0;
        slots[i] = {attached, (late & bit) != 0, cycle_.lateEpisodes(i),
                    attached ? counts.missed(i) : 0, attached ? counts.woken(i) : 0};
    }
    const auto lines =
        latenessLog_.look(slots, std::chrono::steady_clock::now(), [r](int32_t index) {
            return slotClientNameUtf8(r->slots[index]);
        });
    for (const std::string& line : lines) logMessage(line.c_str());
}

bool ClientExchange::refusesNewClient(int32_t index, bool resetPending) const {
    return namesLost_.load() && !resetPending && (attachedSlots_ & (1u << index)) == 0;
}

void ClientExchange::checkSlotEventNames() {
    // The events a slot's client of the usual number (the slot's index) opens before its
    // Attach: one that another user's object holds makes the client pass the slot by, and
    // the server would never hear of it.
    for (int32_t i = 0; i < kMaxClients; ++i) {
        for (int k = 0; k < kSlotEventCount; ++k) {
            const std::string name = slotEventName(kSlotEvents[k], i);
            const std::string problem = unusableEventProblem(name);
            const uint64_t bit = uint64_t{1} << (i * kSlotEventCount + k);
            if (problem.empty()) {
                plantedSlotEvents_ &= ~bit;
                continue;
            }
            if ((plantedSlotEvents_ & bit) != 0) continue;
            plantedSlotEvents_ |= bit;
            char line[600];
            std::snprintf(line, sizeof line,
                          "*** ERROR: the event \"%s\" of client slot %d cannot be used, so "
                          "clients pass the slot by: %s",
                          name.c_str(), static_cast<int>(i), problem.c_str());
            logMessage(line);
        }
    }
}

void ClientExchange::checkSharedNames() {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextNameCheck_) return;
    nextNameCheck_ = now + std::chrono::milliseconds(kNameCheckMs);
    checkSlotEventNames();
    if (namesLost_.load()) return;

    std::string removed;
    if (served_.region && sectionObjectId(kSharedRegionName) != served_.region)
        removed = kSharedRegionName;
    else if (served_.requestEvent && eventObjectId(kRequestEventName) != served_.requestEvent)
        removed = kRequestEventName;
    else if (served_.processReplyEvent &&
             eventObjectId(kProcessReplyEventName) != served_.processReplyEvent)
        removed = kProcessReplyEventName;
    else
        removed = events_.removedName();
    if (removed.empty()) return;
    namesLost_ = true;
    char line[255];
    std::snprintf(line, sizeof line,
                  "*** ERROR: \"%s\" was removed while in use: attached clients keep playing, "
                  "new clients are refused until the server is restarted.",
                  removed.c_str());
    logMessage(line);
}

}  // namespace zavo
