#pragma once
// The server's half of the conversation with each client: the slots with their locks, the
// slot pass with its commands and the liveness rule, notifications, driver resets, and dead
// clients and removed names. The slots' events are its EventPool's (server/event_pool.h),
// what the log says of late clients its LatenessLog's (server/lateness_log.h).
//
// Threads:
//   request loop     scanSlots, the commands, serveNotifications, dropLostClients,
//                    reportLateClients, checkSharedNames, handleDriverReset
//   slot watcher     checkSlotLocks (the request loop too, once a second)
//   driver's thread  notifyClients and forwardDriverMessage (from the driver's callbacks;
//                    one notification at a time with the request loop's)
//   cycle's threads  the CycleClients looks, lock-free
//   any thread       lostSlots, awaitsReattach, eventSetCount

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/buffer_cycle.h"
#include "host/driver_host.h"
#include "platform/object_identity.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"
#include "server/event_pool.h"
#include "server/lateness_log.h"

namespace zavo {

class SlotWatcher;

// Bounded waits for a client's answer to a notification: a dead client must not hold the
// waiting thread. A missing answer counts as 0.
inline constexpr int32_t kNotificationReplyTimeoutMs = 2000;
// How long the request loop sleeps at most while announcements are owed or their answers
// awaited (they come on the slots' own events, which it does not wait on).
inline constexpr int32_t kSlotLockCheckMs = 20;
// How long the lock of a slot claimed but not watched since its Attach must stay free, after
// having been seen held (and without the claimer's mark), before its client counts as gone.
inline constexpr int32_t kClaimGoneMs = 250;
// How often the request loop checks that the region's and the events' names still refer to
// the objects it serves.
inline constexpr int32_t kNameCheckMs = 2000;

// The objects the server made under the names it serves, recorded when they were made.
struct ServedObjects {
    std::optional<ObjectId> region;
    std::optional<ObjectId> requestEvent;
    std::optional<ObjectId> processReplyEvent;
};

class ClientExchange final : public CycleClients, public DriverListener {
public:
    // `memory` holds the region (null `region`: nothing to exchange). `running` tells the
    // waits that the server is ending.
    ClientExchange(SharedMemory& memory, SharedRegion* region, DriverHost& driver,
                   BufferCycle& cycle, const std::atomic<bool>& running);
    ~ClientExchange();
    ClientExchange(const ClientExchange&) = delete;
    ClientExchange& operator=(const ClientExchange&) = delete;

    // Starts and stops the slot watcher.
    void startWatching();
    void stopWatching();
    void setServedObjects(const ServedObjects& objects) { served_ = objects; }
    // What wakes the request loop for something found on another thread (a lost client, a
    // notification owed, a reset asked for): it sleeps while nothing happens.
    void setRequestLoopWake(Signal* wake) { requestLoopWake_.store(wake, std::memory_order_release); }

    // The slot pass: liveness, then each slot's posted command.
    void scanSlots(int32_t elapsedMs);
    bool ensureSlotEvents(ClientSlot& slot);
    // DriverListener. notifyClients owes the notification to every slot in use and returns;
    // the request loop posts it (serveNotifications), one per call and slot.
    // forwardDriverMessage posts and waits, kNotificationReplyTimeoutMs at most, for the
    // answers it returns.
    void notifyClients(int32_t code) override;
    int32_t forwardDriverMessage(int32_t selector) override;
    // Request loop: posts the notifications owed to slots not waiting for an answer to an
    // earlier one, and takes the answers that have come. Never waits for a client.
    void serveNotifications();
    // Request loop: whether notifications are owed or awaited, so that it looks again soon.
    bool notificationsPending();
    void handleDriverReset();
    // Driver's thread: the driver asked for a reset, which the request loop carries out.
    void resetRequested() override { wakeRequestLoop(); }

    // Dead clients and removed names (beside the liveness rule).
    // Watcher thread, and the request loop's slot pass: tests the lock of every watched slot;
    // a released one marks the slot lost, releases a cycle waiting for it and wakes the
    // request loop.
    struct LockLook {
        bool again = false;  // a claim's lock must be tested again soon
        uint32_t inUse = 0;  // the slots in use (bit i: slot i)
    };
    LockLook checkSlotLocks();
    // Request loop: the slot pass's look at the locks, which also has the watcher follow the
    // lock files of new slots' clients.
    void lookAtSlotLocks();
    // Whether the watcher has seen the lock of slot `index`, claimed and not attached, held:
    // from then on a claimer that does not mark its lock is known to hold it. Any thread.
    bool claimLockSeenHeld(int32_t index) {
        std::lock_guard<std::mutex> lock(slotLockMutex_);
        return claimWatches_[index].seenHeld;
    }
    // Request loop: drops every slot marked lost with "!!!LOST CONNECTION TO %s".
    void dropLostClients();
    // Request loop: logs once when a name no longer refers to the object served under it
    // (from then on new clients are refused), and once for each slot event name that another
    // user's object holds.
    void checkSharedNames();
    // Request loop: logs what the LatenessLog has to say of the clients now.
    void reportLateClients();

    // Driver resets. A reset closes the driver, but the clients told about it come back:
    // until they have, the program must not end with the closed driver. A slot whose client
    // died meanwhile is freed by its lock or by the keep-alive rule, as any other.
    // Whether some client told to reset may still attach again. Any thread.
    bool awaitsReattach() const { return awaitingReattach_.load(std::memory_order_acquire) != 0; }

    // CycleClients.
    uint32_t unwakeableSlots() const override {
        return lostSlots_.load(std::memory_order_acquire) |
               awaitingReattach_.load(std::memory_order_acquire);
    }
    uint32_t lostSlots() const override { return lostSlots_.load(std::memory_order_acquire); }
    EventHandle processRequestEvent(int32_t index) const override {
        return events_.handle(index, SlotEvent::ProcessRequest);
    }

    // Event sets held now (made for slots in use).
    size_t eventSetCount() { return events_.setCount(); }

private:
    // Carries out one posted command of a slot.
    void executeCommand(ClientSlot& slot, int32_t command);
    // Refuses an Attach with `message` for the client (and the log line, if any).
    void refuseAttach(ClientSlot& slot, const char* message, const char* logFormat);
    // Posts notification `code` (with `selector` as the message selector unless it is
    // negative) to every slot in use and waits, kNotificationReplyTimeoutMs at most in all,
    // for their answers. Returns the slots that answered; `posted` gets the slots it was
    // sent to, `unreached` those in use whose events could not be made.
    uint32_t notifySlots(int32_t code, int32_t selector, uint32_t& posted, uint32_t& unreached);
    void postNotification(ClientSlot& slot, int32_t code);
    // Under notificationMutex_: forgets the announcements answered, timed out or nobody's
    // any more; with `wait`, waits (bounded) until none is left.
    void settleAnnouncements(bool wait);
    int32_t slotIndexOf(const ClientSlot& slot) const {
        return static_cast<int32_t>(&slot - region_->slots);
    }
    // Request loop: starts watching slot `index`'s lock when its client holds it (a client
    // without the lock keeps the liveness rule only).
    void watchSlotLock(int32_t index);
    // Request loop: the slot is free for the next client (inUse 0, its lock mark cleared).
    void freeSlot(ClientSlot& slot);
    // Request loop: whenever a slot stops being attached (failed Attach, Detach, lost).
    void releaseSlot(int32_t index);
    // Request loop: a client's slot freed because its client is gone: the slot, one log
    // line, and the driver closed if it was the last.
    void dropClient(ClientSlot& slot);
    // Request loop: frees the slots of `slots` (bit i: slot i) as lost.
    void dropSlots(uint32_t slots);
    // Request loop: closes the driver when no slot is in use (a client told to reset keeps
    // its slot in use). Once it has closed, every slot still attached was given back without
    // a Detach, perhaps while the pass ran on after looking at it: it is released then, so
    // that nothing kept for that client (its lock's watch, a lost mark) outlives the close.
    void closeDriverIfUnused();
    // The server's own handle of one of a slot's events; 0 when never made.
    EventHandle slotEvent(int32_t index, SlotEvent which) const {
        return events_.handle(index, which);
    }
    EventHandle slotEvent(const ClientSlot& slot, SlotEvent which) const {
        return slotEvent(slotIndexOf(slot), which);
    }
    // Whether an Attach of slot `index` is refused because names were removed.
    bool refusesNewClient(int32_t index, bool resetPending) const;
    // Request loop: what the log has said of the lateness of slot `index` is forgotten.
    void forgetLateness(int32_t index);

    SharedMemory& memory_;
    SharedRegion* const region_;
    DriverHost& driver_;
    BufferCycle& cycle_;
    const std::atomic<bool>& running_;

    // The request loop's announcements and the driver's messages, asked on its thread: one
    // at a time, so that their writes to a slot never interleave. The request loop only ever
    // tries it.
    std::mutex notificationMutex_;
    // How many announcements each slot is owed, and of which code (the rate change is the
    // only one): any thread adds, the request loop posts them one after the other.
    std::atomic<uint32_t> owedCount_[kMaxClients] = {};
    std::atomic<int32_t> owedCode_[kMaxClients] = {};
    // Under notificationMutex_: slots with an announcement posted and not answered yet, and
    // until when it is waited for.
    uint32_t announced_ = 0;
    std::chrono::steady_clock::time_point announcedUntil_[kMaxClients] = {};

    // Request loop only.
    LatenessLog latenessLog_;

    // Slot locks: opened by the request loop at Attach, tested by the watcher thread.
    std::mutex slotLockMutex_;
    LockWatch slotLocks_[kMaxClients];
    // The locks of slots in use that are not watched since an Attach (claims, and clients
    // that let go of the lock before their Attach was served): watcher thread, and the
    // request loop when it frees a slot.
    struct ClaimWatch {
        LockWatch lock;
        bool seenHeld = false;
        std::optional<std::chrono::steady_clock::time_point> freeSince;
        void reset() {
            lock.close();
            seenHeld = false;
            freeSince.reset();
        }
    };
    ClaimWatch claimWatches_[kMaxClients];
    // Watcher thread: whether the client of claimed slot `index` has gone.
    bool watchClaim(int32_t index, ClaimWatch& claim, std::chrono::steady_clock::time_point now);
    std::atomic<uint32_t> lostSlots_{0};
    std::unique_ptr<SlotWatcher> slotWatcher_;
    std::atomic<Signal*> requestLoopWake_{nullptr};
    void wakeRequestLoop();

    // Request loop only: slots attached by a successful Attach, and the objects behind the
    // names served.
    uint32_t attachedSlots_ = 0;
    // Of those, the slots whose client had marked its lock (`lockHeld`) when it attached.
    uint32_t markedSlots_ = 0;
    ServedObjects served_;
    std::atomic<bool> namesLost_{false};
    std::chrono::steady_clock::time_point nextNameCheck_{};
    // Request loop: the slot event names found held by objects the server must not use (bit
    // 4i + k: slot i's event k), each logged once while it stays so.
    void checkSlotEventNames();
    uint64_t plantedSlotEvents_ = 0;

    EventPool events_;

    // Slots whose client was told to reset and has not attached again (bit i: slot i). The
    // server's own record: `resetPending` in the region is the client's to overwrite. Set
    // before the reset closes the driver, cleared only after an Attach has opened it again.
    std::atomic<uint32_t> awaitingReattach_{0};
};

}  // namespace zavo
