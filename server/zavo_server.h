#pragma once
// The server core: owns the shared region, the two global events, the request-loop thread
// and the process-reply thread, and carries the state of the one loaded driver.
//
// The operations are grouped by the thread that runs them:
//   request-loop thread  run, scanSlots, handleDriverReset, the client commands and the
//                        driver's life (openDriver ... forwardFuture, refreshDriverInfo)
//   driver's thread      bufferSwitch (raised to time-critical), handleDriverMessage,
//                        notifyClients from the rate callback, forwardDriverMessage
//   process-reply thread collectClientOutput, giveUpOverdueCycle, convertOutput
//   GUI thread           attachedClientCount, setDriverName, copyAttachedClient, the flags
//
// The client-exchange operations are defined in server/, the driver-host operations
// (driver life, buffer switch, conversions, entry points) in host/.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "drivers/zavo_driver.h"
#include "host/cycle_state.h"
#include "platform/object_identity.h"
#include "platform/processor_keeper.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "platform/worker_thread.h"
#include "protocol/shared_region.h"

namespace zavo {

struct ChannelFormat;
class ProcessReplyThread;
class SlotWatcher;

// Bounded waits for a client's answer to a notification: a dead client must not hold the
// waiting thread. A missing answer counts as 0.
inline constexpr int32_t kNotificationReplyTimeoutMs = 2000;
// How often the slot locks of attached clients are tested, and how long the request loop
// sleeps at most between looks at what the test found. Neither changes the liveness
// arithmetic: a slot pass with elapsed 1000 still needs 1000 ms without requests.
inline constexpr int32_t kSlotLockCheckMs = 20;
// How often the request loop checks that the region's and the events' names still refer to
// the objects it serves.
inline constexpr int32_t kNameCheckMs = 2000;
// Event numbers whose four events the server holds at once. A set no slot uses any more is
// closed, so only clients attached together count against it.
inline constexpr size_t kMaxEventSets = 1024;
// Misses in a row after which a client is no longer waited for.
inline constexpr int kLateAfterMisses = 3;
// The share of its period after which a cycle is handed over with what came.
inline constexpr double kCycleDeadlineShare = 0.875;
// Frames of accumulator space: 128 channels of 8192 frames.
inline constexpr int kMixBufferFloats = kMaxChannels * kMaxFrames;

class ZavoServer : public SharedMemory, public WorkerThread {
public:
    // `name` may be null (no driver chosen); it is cut to 254 characters.
    ZavoServer(const char* name, uint32_t systemHandle);
    ~ZavoServer() override;

    // The request loop.
    void run() override;

    // The region, or null when it cannot be mapped.
    SharedRegion* region() {
        return static_cast<SharedRegion*>(map(kSharedRegionName, kSharedRegionSize));
    }
    int32_t attachedClientCount();
    // Event sets held now (made for slots in use).
    size_t eventSetCount() {
        std::lock_guard<std::mutex> lock(eventMutex_);
        return eventSets_.size();
    }

    // Client exchange.
    void scanSlots(int32_t elapsedMs);
    bool ensureSlotEvents(ClientSlot& slot);
    void notifyClients(int32_t code);
    int32_t forwardDriverMessage(int32_t selector);
    void handleDriverReset();

    // The driver's life.
    bool openDriver();
    void closeDriver();
    bool startDriver();
    bool stopDriver();
    bool createDriverBuffers();
    bool changeSampleRate(double rate);
    void forwardFuture(ClientSlot& slot);
    void refreshDriverInfo();
    static void describeSampleType(ChannelFormat& format, int32_t type);
    bool setDriverName(const char* name);
    bool copyAttachedClient(int32_t n, ClientSlot* out);

    // The buffer cycle.
    TimeInfoRecord* bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag);
    void collectClientOutput();
    void convertInput(int32_t i, int32_t half);
    void convertOutput(int32_t a, int32_t half);

    // The driver's messages.
    int32_t handleDriverMessage(int32_t selector, int32_t value);

    // Dead clients and removed names (beside the liveness rule).
    // Watcher thread: tests the lock of every watched slot; a released one marks the slot
    // lost, releases a cycle waiting for it and wakes the request loop's next look.
    void checkSlotLocks();
    // Request loop: drops every slot marked lost with "!!!LOST CONNECTION TO %s".
    void dropLostClients();
    // Request loop: logs once when a name no longer refers to the object served under it;
    // from then on new clients are refused.
    void checkSharedNames();
    // Slots whose client process has ended (bit i: slot i), as far as the watcher knows.
    uint32_t lostSlots() const { return lostSlots_.load(std::memory_order_acquire); }
    // Slots woken in the current cycle whose reply has not been taken yet.
    uint32_t awaitedSlots() const { return cycle_.load().awaited(); }
    // Slots that missed their cycle's deadline kLateAfterMisses times in a row and are not
    // waited for until a reply of theirs comes in time again.
    uint32_t lateSlots() const { return lateSlots_.load(std::memory_order_acquire); }

    // Process-reply thread: when to look again at the cycle if no reply comes (its deadline,
    // or as far as it can be foreseen, the next cycle's), and the hand-over of a cycle whose
    // deadline has passed with what came.
    std::chrono::steady_clock::time_point replyWaitLimit() const;
    void giveUpOverdueCycle();
    // The cycle's period and deadline for the driver's buffer size at `rate` (request loop,
    // or the driver's rate callback).
    void setCyclePeriod(double rate);

    // The processor keeper (on by default; benchmarks switch it off to compare). Takes
    // effect at the driver's next start.
    ProcessorKeeper& processorKeeper() { return keeper_; }

    float mixBuffer[kMixBufferFloats];
    Signal requestSignal;
    Signal processReplySignal;
    ProcessReplyThread* processReplyThread = nullptr;
    uint32_t systemHandle = 0;
    ChannelFormat* inputFormats = nullptr;   // one per driver input channel
    ChannelFormat* outputFormats = nullptr;  // one per driver output channel
    std::atomic<int32_t> createdInputCount{0};
    std::atomic<int32_t> createdOutputCount{0};
    std::atomic<int32_t> outstandingReplies{0};
    int16_t createdInputs[kMaxChannels] = {};
    int16_t createdOutputs[kMaxChannels] = {};
    char driverName[256] = {};
    std::atomic<bool> driverLoaded{false};
    std::atomic<bool> driverClosed{false};
    std::atomic<bool> driverRunning{false};
    std::atomic<bool> buffersCreated{false};
    std::atomic<bool> resetRequested{false};
    std::atomic<bool> sampleRatePending{false};

private:
    // Carries out one posted command of a slot.
    void executeCommand(ClientSlot& slot, int32_t command);
    // Posts notification `code` (with `selector` as the message selector unless it is
    // negative) to every slot in use and waits, kNotificationReplyTimeoutMs at most in all,
    // for their answers. Returns the slots that answered; `posted` gets the slots it was
    // sent to, `unreached` those in use whose events could not be made.
    uint32_t notifySlots(int32_t code, int32_t selector, uint32_t& posted, uint32_t& unreached);
    // Releases the format tables (defined beside the driver's life, which allocates them).
    void releaseFormatTables();
    // Ends streaming as the cycle sees it and waits until no cycle or collection is under
    // way, so that buffers and tables can change. Request-loop thread.
    void quiesceCycle();
    // The steps of one buffer switch (driver's thread).
    void publishTimeInfo(SharedRegion& r, const TimeInfoRecord* time, int32_t half,
                         int32_t switchFlag);
    // Clears the accumulators, wakes the started clients and publishes the cycle; returns
    // the cycle as published.
    CycleState beginCycle(SharedRegion& r, int32_t half,
                          std::chrono::steady_clock::time_point began);
    // The previous cycle's hand-over, if still under way, must end before this switch
    // returns: the driver would take its notice for this cycle's.
    void awaitPreviousHandOver(CycleState previous);
    // Where the switch itself collects: the replies until the cycle is complete or its
    // deadline passes, then the hand-over.
    void collectUntilDeadline(CycleState cycle, std::chrono::steady_clock::time_point deadline);

    // Takes the reply of slot `index` for cycle `number` and mixes it; the last one awaited
    // completes the cycle. A reply that comes too late for the mix is dropped. The
    // collecting thread only (one at a time).
    void takeReply(int32_t index, uint32_t number, ClientSlot* slot);
    // Hands cycle `number` over with what came, silence for the rest; the slots still
    // waited for have missed it.
    void giveUpCycle(uint32_t number);
    // The cycle is complete or given up: its mix goes to the driver, unless the driver has
    // begun the next cycle (the half it exchanges is the host's to write only until then).
    void finishCycle(float* accumulatorSet, int32_t half, uint32_t number);
    float* accumulators(int set) { return set == 0 ? mixBuffer : spareMixBuffer_; }
    // Lateness: a slot woken and still waited for when its cycle was given up missed it; a
    // reply that comes in time makes a late slot one waited for again.
    void countMisses(uint32_t slots);
    void markInTime(int32_t index);
    void forgetLateness(int32_t index);
    // Request loop: one line when a client becomes late, one when it has been in time again
    // for a second.
    void reportLateClients();
    void convertOutputFrom(float* accumulatorSet, int32_t a, int32_t half);
    // Index of a slot of the region.
    int32_t slotIndexOf(const ClientSlot& slot);
    // Request loop: starts watching slot `index`'s lock when its client holds it (a client
    // without the lock keeps the liveness rule only).
    void watchSlotLock(int32_t index);
    // Request loop: whenever a slot stops being attached (failed Attach, Detach, lost).
    void releaseSlot(int32_t index);
    // The server's own handle of one of a slot's four events (cell order: server request,
    // server request reply, process request, command reply); 0 when never made.
    EventHandle slotEvent(const ClientSlot& slot, int k) {
        return slotEvents_[slotIndexOf(slot)][k].load(std::memory_order_acquire);
    }
    // Whether an Attach of slot `index` is refused because names were removed.
    bool refusesNewClient(int32_t index, bool resetPending) const;

    // The request loop and the driver's rate callback both announce to clients; one at a
    // time, so that their writes to a slot never interleave.
    std::mutex notificationMutex_;
    // The window changes driverName while the request loop may be reading it to open the
    // driver (a client can attach between the window's count and its change).
    std::mutex driverNameMutex_;

    // The server's own copies of what it published in the header. Clients can write the
    // whole region, so nothing the server indexes with is read back from it.
    int32_t inputChannels_ = 0;    // driver input channels in use, at most 128
    int32_t outputChannels_ = 0;   // driver output channels in use, at most 128
    int32_t bufferFrames_ = 0;     // frames per half, at most 8192
    std::atomic<bool> replyThreadCollects_{false};  // the driver takes output-ready notices
    // Cycles and collections under way. Together with driverRunning it lets the request
    // loop wait, without a lock on the cycle's side, until nobody reads the tables.
    std::atomic<int32_t> busy_{0};
    // Keeps a processor awake for the clients around each cycle while the driver runs.
    ProcessorKeeper keeper_;
    // How long a buffer switch waits for the previous cycle's hand-over: far longer than a
    // conversion and a call take, short enough that a device that blocks in its notice
    // loses a few cycles, not its audio.
    static constexpr std::chrono::microseconds kHandOverWait{2000};
    // The cycle under way (set 0 of the accumulators is mixBuffer).
    SharedCycle cycle_;
    std::atomic<int32_t> cycleHalf_[2] = {};  // the half exchanged by the cycle of each set
    // Cycles counted without wrapping (driver's thread), and the count of each set's cycle.
    uint64_t cyclesBegun_ = 0;
    std::atomic<uint64_t> cycleSerial_[2] = {};
    float spareMixBuffer_[kMixBufferFloats];
    // A cycle is handed over at its deadline, this far into its period, with what came:
    // a client that does not answer costs the others nothing but its own part.
    std::atomic<int64_t> cyclePeriodNs_{0};
    std::atomic<int64_t> cycleBudgetNs_{0};
    std::atomic<int64_t> cycleDeadlineNs_{0};  // of the cycle under way, steady_clock
    std::atomic<uint32_t> lateSlots_{0};
    std::atomic<uint8_t> missedInRow_[kMaxClients] = {};
    std::atomic<uint32_t> lateEpisodes_[kMaxClients] = {};  // times each slot became late
    // Request loop only: what the log has said of each slot's lateness.
    uint32_t loggedLate_ = 0;
    uint32_t seenLateEpisodes_[kMaxClients] = {};
    std::optional<std::chrono::steady_clock::time_point> inTimeSince_[kMaxClients];

    // Slot locks: opened by the request loop at Attach, tested by the watcher thread.
    std::mutex slotLockMutex_;
    LockWatch slotLocks_[kMaxClients];
    std::atomic<uint32_t> lostSlots_{0};
    SlotWatcher* slotWatcher_ = nullptr;

    // Request loop only: slots attached by a successful Attach, and the objects behind the
    // names served (recorded when the objects were made).
    uint32_t attachedSlots_ = 0;
    std::optional<ObjectId> regionId_;
    std::optional<ObjectId> requestEventId_;
    std::optional<ObjectId> processReplyEventId_;
    std::atomic<bool> namesLost_{false};

    // The handles of each slot's events are the server's own: the cells in the region only
    // show them, since a client may overwrite them with anything. Events are made once per
    // event number and handed to every slot that uses the number.
    struct EventSet {
        int32_t number;
        EventHandle handles[4];
        std::optional<ObjectId> ids[4];  // the objects behind the names when made
    };
    // Under eventMutex_: closes the sets whose number no slot uses any more.
    void closeUnusedEventSets();
    std::mutex eventMutex_;
    std::vector<EventSet> eventSets_;
    std::atomic<EventHandle> slotEvents_[kMaxClients][4] = {};
    int32_t slotEventNumbers_[kMaxClients] = {};
    bool slotEventsMade_[kMaxClients] = {};
    std::chrono::steady_clock::time_point nextNameCheck_{};

    // Driver resets. A reset closes the driver, but the clients told about it come back:
    // until they have (or their time is up) the program must not end with the closed driver,
    // and a slot whose client died meanwhile must not be kept for ever.
public:
    // How long a client told to reset has to attach again before its slot is freed as lost.
    static constexpr int32_t kReattachGraceMs = 5000;
    // Whether some client told to reset may still attach again. Any thread.
    bool awaitsReattach() const { return awaitingReattach_.load(std::memory_order_acquire) != 0; }
    // Request loop: frees, as lost, every slot whose client has not attached again in time.
    void expireResets();

private:
    // Request loop: frees the slots of `slots` (bit i: slot i) as lost.
    void dropSlots(uint32_t slots);
    // Slots whose client was told to reset and has not attached again (bit i: slot i). The
    // server's own record: `resetPending` in the region is the client's to overwrite. Set
    // before the reset closes the driver, cleared only after an Attach has opened it again.
    std::atomic<uint32_t> awaitingReattach_{0};
    std::chrono::steady_clock::time_point reattachDeadline_{};  // request loop only
};

// The server that the driver's entry points reach; null outside a server's life.
extern std::atomic<ZavoServer*> currentServer;
// The four entry points handed to the driver with its buffers.
extern DriverCallbacks driverCallbacks;

// Narrows a client name for log lines: the low byte of each UTF-16 unit, up to the first 0
// unit and at most 127 units, then a 0 byte. `out` holds at least 128 bytes.
void narrowClientName(const char16_t* name, char* out);

}  // namespace zavo
