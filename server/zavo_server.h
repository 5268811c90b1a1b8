#pragma once
// The server core: owns the shared region, the two global events, the request-loop thread
// and the process-reply thread, and carries the state of the one loaded driver.
//
// The operations are grouped by the thread that runs them:
//   request-loop thread  run, scanSlots, handleDriverReset, the client commands and the
//                        driver's life (openDriver ... forwardFuture, refreshDriverInfo)
//   driver's thread      bufferSwitch (raised to time-critical), handleDriverMessage,
//                        notifyClients from the rate callback, forwardDriverMessage
//   process-reply thread collectClientOutput, mixClient, convertOutput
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
#include "platform/object_identity.h"
#include "platform/processor_keeper.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "platform/worker_thread.h"
#include "server/shared_region.h"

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
// Event numbers for which the server makes a slot's four events, over its whole life. Each
// event costs a mapping until the process ends, so a client that chose a new number every
// time must not make the server's resources grow without end.
inline constexpr size_t kMaxEventSets = 1024;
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
    // Mixes a reply taken while `cycle` was the current one (dropped if it no longer is).
    void mixClient(ClientSlot& slot, uint64_t cycle);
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
    uint32_t awaitedSlots() const {
        return static_cast<uint32_t>(cycleState_.load(std::memory_order_acquire) & kAwaitedMask);
    }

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
    // Takes slot `index` off the awaited replies of `cycle`, if it is still the current one,
    // and counts its reply: the replies still awaited afterwards, or -1 when its reply was
    // not awaited (late, or already taken). On success `set` is the cycle's accumulator set,
    // and a collection is under way until endCollection. The collecting thread only (one at
    // a time).
    int32_t takeReply(int32_t index, uint64_t cycle, int& set);
    // Marks the hand-over of `cycle`'s output to the driver as under way, unless the next
    // buffer switch has begun: the half it exchanges is the host's to write only until then.
    bool beginHandOver(uint64_t cycle);
    // The last reply of `cycle` is in: its mix goes to the driver, while the driver still
    // waits for it.
    void finishCycle(float* accumulatorSet, int32_t half, uint64_t cycle);
    void endCollection() { cycleState_.fetch_and(~kCollecting, std::memory_order_release); }
    float* accumulators(int set) { return set == 0 ? mixBuffer : spareMixBuffer_; }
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
    // The cycle in one word, so that a cycle's start and the collecting thread agree without
    // a lock: bits 0-15 the slots whose reply is still awaited, bit 29 the cycle's output
    // being handed to the driver, bit 30 the accumulator set that a collection under way
    // mixes into, bit 31 a collection under way, bits 32-63 the cycle's number. Cycle g uses
    // accumulator set g & 1 (set 0 is mixBuffer), so a reply mixed late for its cycle never
    // meets the clearing of the next one.
    static constexpr uint64_t kAwaitedMask = 0xFFFF;
    static constexpr uint64_t kHandingOver = uint64_t{1} << 29;
    // How long a buffer switch waits for the previous cycle's hand-over: far longer than a
    // conversion and a call take, short enough that a device that blocks in its notice
    // loses a few cycles, not its audio.
    static constexpr std::chrono::microseconds kHandOverWait{2000};
    static constexpr uint64_t kCollectingSet = uint64_t{1} << 30;
    static constexpr uint64_t kCollecting = uint64_t{1} << 31;
    std::atomic<uint64_t> cycleState_{0};
    std::atomic<int32_t> cycleHalf_[2] = {};  // the half exchanged by the cycle of each set
    float spareMixBuffer_[kMixBufferFloats];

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
