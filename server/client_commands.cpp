// The server's half of the conversation with each client: the slot pass with its commands,
// liveness, notifications and the driver reset.

#include <bit>
#include <chrono>
#include <cstdio>
#include <string>

#include "platform/log.h"
#include "platform/object_names.h"
#include "platform/thread_priority.h"
#include "protocol/client_name.h"
#include "protocol/protocol.h"
#include "server/client_exchange.h"

namespace zavo {

namespace {

void logClientLine(const char* format, const ClientSlot& slot) {
    char line[600];
    std::snprintf(line, sizeof line, format, slotClientNameUtf8(slot).c_str());
    logMessage(line);
}

}  // namespace

void ClientExchange::scanSlots(int32_t elapsedMs) {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0) {
            // Given back by its client without a Detach: what the server kept for the client
            // (its attachment, a reset it was told of) goes with it.
            const uint32_t bit = 1u << slotIndexOf(slot);
            if (((attachedSlots_ | awaitingReattach_.load()) & bit) != 0)
                releaseSlot(slotIndexOf(slot));
            continue;
        }

        // Saturate: a client may leave any value here, and the server must not overflow it.
        const int32_t before = sharedLoad(slot.keepAlive);
        const int32_t keepAlive =
            before < INT32_MIN + elapsedMs ? INT32_MIN : before - elapsedMs;
        sharedStore(slot.keepAlive, keepAlive);
        // A client told to reset keeps the rule too: it may take its time to come back, as
        // long as it shows signs of life (its lock tells at once when it has ended).
        if (keepAlive < kKeepAliveLimit) {
            dropClient(slot);
            if (!driver_.loaded()) break;
            continue;
        }

        const int32_t command = sharedLoad(slot.command);
        if (command == 0) continue;
        executeCommand(slot, command);
        sharedStore(slot.command, 0);
        Signal::signal(slotEvent(slot, SlotEvent::CommandReply));
    }
    // A claim given back without a Detach (a client whose connect failed or whose Attach
    // timed out) leaves no command behind: the driver it held open closes here.
    closeDriverIfUnused();
}

void ClientExchange::executeCommand(ClientSlot& slot, int32_t command) {
    const bool resetPending = sharedLoad(slot.resetPending) != 0;
    // Only an attached slot speaks for a client: a command left in a slot when it was freed,
    // or posted without an Attach, would start the driver for nobody whose lock is watched.
    // A Detach gives the claim back all the same. NoAction and unknown codes ask for nothing
    // and are acknowledged as in any other state, `result` untouched.
    if (isKnownCommand(command) && command != kCommandAttach && command != kCommandNoAction &&
        (attachedSlots_ & (1u << slotIndexOf(slot))) == 0) {
        sharedStore(slot.result, -1);
        if (command == kCommandDetach) {
            freeSlot(slot);
            // A reset it was told of (in use at the reset, never attached) ends with it.
            releaseSlot(slotIndexOf(slot));
            // The last client may have detached while this claim stood: the driver it
            // left open closes with the claim.
            closeDriverIfUnused();
        }
        return;
    }
    switch (command) {
        case kCommandAttach: {
            sharedStore(slot.resetPending, 0);
            const int32_t index = slotIndexOf(slot);
            if (refusesNewClient(index, resetPending)) {
                // A new client could not reach this server through every name: tell it why.
                refuseAttach(slot, "ZAVO Server's shared objects were removed; restart it.",
                             nullptr);
                break;
            }
            if (!ensureSlotEvents(slot)) {
                // Attached without its events, the client would be awaited every cycle by a
                // server that can never wake it.
                refuseAttach(slot, "ZAVO Server could not make the client's events.",
                             "*** ERROR: client %s refused: its events could not be made.");
                for (SlotEvent which : kSlotEvents) {
                    const std::string problem =
                        unusableEventProblem(slotEventName(which, sharedLoad(slot.eventNumber)));
                    if (problem.empty()) continue;
                    logMessage(("*** ERROR: " + problem).c_str());
                    break;
                }
                break;
            }
            if (driver_.openDriver()) {
                sharedStore(slot.inUse, 1);
                watchSlotLock(index);
                attachedSlots_ |= 1u << index;
                if (sharedLoad(slot.lockHeld) != 0)
                    markedSlots_ |= 1u << index;
                else
                    markedSlots_ &= ~(1u << index);
                // Only now that the driver is open again: the window must never find it
                // closed while nobody is awaited.
                awaitingReattach_.fetch_and(~(1u << index), std::memory_order_acq_rel);
                logClientLine("Client %s attached.", slot);
                sharedStore(slot.result, 1);
            } else {
                refuseAttach(slot, nullptr, nullptr);
            }
            break;
        }
        case kCommandDetach:
            freeSlot(slot);
            releaseSlot(slotIndexOf(slot));
            logClientLine("Client %s detached.", slot);
            if (resetPending)
                sharedStore(slot.resetPending, 0);
            else
                closeDriverIfUnused();
            break;
        case kCommandStart:
            if (!resetPending) driver_.startDriver();
            sharedStore(slot.started, driver_.running() ? 1 : 0);
            sharedStore(slot.result, driver_.running() ? 1 : -1);
            break;
        case kCommandStop:
            sharedStore(slot.started, 0);
            if (!resetPending) driver_.stopDriver();
            sharedStore(slot.result, 1);
            break;
        case kCommandCanSampleRate:
            sharedStore(slot.result, driver_.canSampleRate(sharedLoad(slot.requestedRate)) ? 1 : -1);
            break;
        case kCommandSetSampleRate:
            if (!resetPending)
                sharedStore(slot.result,
                            driver_.changeSampleRate(sharedLoad(slot.requestedRate)) ? 1 : -1);
            break;
        case kCommandSetClockSource:
            sharedStore(slot.result,
                        driver_.setClockSource(sharedLoad(slot.clockSourceIndex)) ? 1 : -1);
            break;
        case kCommandCreateBuffers:
            if (resetPending)
                sharedStore(slot.result, 1);
            else
                sharedStore(slot.result, driver_.createDriverBuffers() ? 1 : -1);
            break;
        case kCommandFuture:
            if (!resetPending) driver_.forwardFuture(slot);
            break;
        default:  // NoAction and unknown codes are acknowledged without action.
            break;
    }
}

void ClientExchange::freeSlot(ClientSlot& slot) {
    // The claimer's mark of its lock goes with it: the slot's next client sets its own.
    sharedStore(slot.lockHeld, 0);
    sharedStore(slot.inUse, 0);
}

void ClientExchange::refuseAttach(ClientSlot& slot, const char* message, const char* logFormat) {
    if (message != nullptr)
        std::snprintf(region_->header.driverMessage, sizeof(RegionHeader::driverMessage), "%s",
                      message);
    if (logFormat != nullptr) logClientLine(logFormat, slot);
    freeSlot(slot);
    releaseSlot(slotIndexOf(slot));
    sharedStore(slot.result, -1);
    // As for a claim given back: a driver that the last client left open closes.
    closeDriverIfUnused();
}

bool ClientExchange::ensureSlotEvents(ClientSlot& slot) {
    const auto handles = events_.take(slotIndexOf(slot), sharedLoad(slot.eventNumber));
    if (!handles) return false;
    bool all = true;
    for (int k = 0; k < kSlotEventCount; ++k) {
        sharedStore(slotEventCell(slot, kSlotEvents[k]), (*handles)[k]);
        all = all && (*handles)[k] != kNoEvent;
    }
    return all;
}

void ClientExchange::postNotification(ClientSlot& slot, int32_t code) {
    // An answer that came after an earlier notification's wait still sets the event; left
    // there, it would pass for the answer to this one.
    Signal::signalAndWait(slotEvent(slot, SlotEvent::ServerRequestReply), 0);
    sharedStore(slot.notification, code);
    sharedStore(slot.notificationReply, 0);
    Signal::signal(slotEvent(slot, SlotEvent::ServerRequest));
}

uint32_t ClientExchange::notifySlots(int32_t code, int32_t selector, uint32_t& posted,
                                 uint32_t& unreached) {
    posted = 0;
    unreached = 0;
    SharedRegion* r = region_;
    if (r == nullptr) return 0;
    // Announcements still waiting for their answers go first: one notification per slot at a
    // time, or the answer to one would pass for the answer to the other.
    settleAnnouncements(true);
    uint32_t waiting = 0;
    for (int32_t i = 0; i < kMaxClients; ++i) {
        ClientSlot& slot = r->slots[i];
        if (sharedLoad(slot.inUse) == 0) continue;
        if (selector >= 0) sharedStore(slot.messageSelector, selector);
        if (!ensureSlotEvents(slot)) {
            unreached |= 1u << i;
            continue;
        }
        postNotification(slot, code);
        waiting |= 1u << i;
    }
    posted = waiting;
    // Waited for all together, so that silent clients cost one time-out, not one each;
    // in slices, since a client whose process has ended will not answer and a server that
    // is ending does not wait.
    constexpr int32_t kSliceMs = 5;
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(kNotificationReplyTimeoutMs);
    uint32_t answered = 0;
    for (;;) {
        for (uint32_t bits = waiting; bits != 0; bits &= bits - 1) {
            const int32_t i = std::countr_zero(bits);
            if (Signal::signalAndWait(slotEvent(i, SlotEvent::ServerRequestReply), 0))
                answered |= 1u << i;
        }
        waiting &= ~(answered | lostSlots());
        if (waiting == 0 || !running_ || std::chrono::steady_clock::now() >= deadline) break;
        const int32_t first = std::countr_zero(waiting);
        if (Signal::signalAndWait(slotEvent(first, SlotEvent::ServerRequestReply), kSliceMs)) {
            answered |= 1u << first;
            waiting &= ~(1u << first);
        }
    }
    return answered;
}

void ClientExchange::notifyClients(int32_t code) {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    // Owed now and posted by the request loop. Neither it nor the driver's thread waits for
    // the answers, which tell nothing (the new rate is in the header already): commands are
    // answered meanwhile, and clients that never answer hold up nobody.
    for (int32_t i = 0; i < kMaxClients; ++i) {
        if (sharedLoad(r->slots[i].inUse) == 0) continue;
        owedCode_[i].store(code);
        owedCount_[i].fetch_add(1);
    }
    wakeRequestLoop();
}

bool ClientExchange::notificationsPending() {
    for (const auto& owed : owedCount_)
        if (owed.load() != 0) return true;
    std::unique_lock<std::mutex> lock(notificationMutex_, std::try_to_lock);
    // The driver's thread asks the clients meanwhile: what it leaves is looked at again.
    return !lock.owns_lock() || announced_ != 0;
}

void ClientExchange::serveNotifications() {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    // The driver's thread may be asking the clients about a driver message: then the owed
    // announcements wait for a later pass, not the request loop for the clients.
    std::unique_lock<std::mutex> lock(notificationMutex_, std::try_to_lock);
    if (!lock.owns_lock()) return;
    settleAnnouncements(false);
    for (int32_t i = 0; i < kMaxClients; ++i) {
        if ((announced_ & (1u << i)) != 0 || owedCount_[i].load() == 0) continue;
        ClientSlot& slot = r->slots[i];
        // A slot given up meanwhile owes its next client nothing.
        if (sharedLoad(slot.inUse) == 0) {
            owedCount_[i].store(0);
            continue;
        }
        owedCount_[i].fetch_sub(1);
        if (!ensureSlotEvents(slot)) continue;
        postNotification(slot, owedCode_[i].load());
        announced_ |= 1u << i;
        announcedUntil_[i] = std::chrono::steady_clock::now() +
                             std::chrono::milliseconds(kNotificationReplyTimeoutMs);
    }
}

void ClientExchange::settleAnnouncements(bool wait) {
    SharedRegion* r = region_;
    constexpr int32_t kSliceMs = 5;
    while (announced_ != 0) {
        const auto now = std::chrono::steady_clock::now();
        for (uint32_t bits = announced_; bits != 0; bits &= bits - 1) {
            const int32_t i = std::countr_zero(bits);
            // Answered, given up on, or nobody's to answer any more.
            if (Signal::signalAndWait(slotEvent(i, SlotEvent::ServerRequestReply), 0) ||
                now >= announcedUntil_[i] || sharedLoad(r->slots[i].inUse) == 0 ||
                (lostSlots() & (1u << i)) != 0 || !running_)
                announced_ &= ~(1u << i);
        }
        if (!wait || announced_ == 0) return;
        const int32_t first = std::countr_zero(announced_);
        if (Signal::signalAndWait(slotEvent(first, SlotEvent::ServerRequestReply), kSliceMs))
            announced_ &= ~(1u << first);
    }
}

int32_t ClientExchange::forwardDriverMessage(int32_t selector) {
    SharedRegion* r = region_;
    if (r == nullptr) return 0;
    std::lock_guard<std::mutex> lock(notificationMutex_);
    uint32_t posted = 0;
    uint32_t unreached = 0;
    const uint32_t answered = notifySlots(kNotificationDriverMessage, selector, posted, unreached);
    // A client that does not answer in time counts as answering 0.
    if (unreached != 0 || answered != posted) return 0;
    for (uint32_t bits = posted; bits != 0; bits &= bits - 1)
        if (sharedLoad(r->slots[std::countr_zero(bits)].notificationReply) == 0) return 0;
    return 1;
}

void ClientExchange::handleDriverReset() {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    uint32_t told = 0;
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        sharedStore(slot.resetPending, 1);
        sharedStore(slot.inUse, 0);
        told |= 1u << slotIndexOf(slot);
        // An announcement posted after the reset notice would overwrite it unread; the
        // client reads the rate anew when it attaches again.
        owedCount_[slotIndexOf(slot)].store(0);
    }
    // Awaited before the driver closes, so that the closed driver never looks like the end.
    awaitingReattach_.fetch_or(told, std::memory_order_acq_rel);
    // Not closeDriverIfUnused: the slots told are in use again below, and stay attached.
    driver_.closeDriver();

    const int32_t saved = currentThreadPriority();
    setCurrentThreadPriority(kPriorityTimeCritical);
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.resetPending) == 0) continue;
        sharedStore(slot.inUse, 1);
        sharedStore(slot.notification, static_cast<int32_t>(kNotificationDriverMessage));
        sharedStore(slot.messageSelector, static_cast<int32_t>(kMessageResetRequest));
        sharedStore(slot.notificationReply, 0);
        Signal::signal(slotEvent(slot, SlotEvent::ServerRequest));
    }
    setCurrentThreadPriority(saved);
}

}  // namespace zavo
