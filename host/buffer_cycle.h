#pragma once
// The buffer cycle: each buffer switch converts the driver's input to float for every
// client, wakes the started clients, sums their output per driver channel and hands the sum
// back in the driver's format, at the latest by the cycle's deadline.
//
// Threads:
//   driver's thread       bufferSwitch (raised to time-critical at its first cycle of a run,
//                         given its own scheduling back when the run ends)
//   process-reply thread  collectClientOutput, giveUpOverdueCycle (only while the driver
//                         takes output-ready notices)
//   request loop          quiesce, resume, the layout, setCyclePeriod, forgetLateness,
//                         setKeeperMode
//   any thread            the read-only looks (awaitedSlots, lateSlots, ...)
// The cycle's side allocates nothing, takes no lock and logs nothing, and after a run's first
// cycle makes no system call but the events' wake-ups. The layout (formats, buffers,
// channels) changes only while the cycle is quiesced; each run locks the memory the cycle
// touches in RAM, as far as the process may.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "drivers/zavo_driver.h"
#include "host/channel_format.h"
#include "host/cycle_accounting.h"
#include "host/cycle_state.h"
#include "platform/memory_lock.h"
#include "platform/processor_keeper.h"
#include "platform/signal.h"
#include "platform/thread_priority.h"
#include "protocol/shared_region.h"

namespace zavo {

class ProcessReplyThread;

// Misses in a row after which a client is no longer waited for.
inline constexpr int kLateAfterMisses = 3;
// The share of its period after which a cycle is handed over with what came.
inline constexpr double kCycleDeadlineShare = 0.875;
// Frames of accumulator space: 128 channels of 8192 frames.
inline constexpr int kMixBufferFloats = kMaxChannels * kMaxFrames;

// What the cycle needs to know of the clients beyond their slots. Implemented by the client
// exchange; called on the cycle's threads, so without blocking.
class CycleClients {
public:
    // Slots that are neither woken nor awaited even though they are in use and started:
    // their client's process has ended, or it has not attached again since a driver reset.
    virtual uint32_t unwakeableSlots() const = 0;
    // Slots whose client process has ended, as far as is known (bit i: slot i).
    virtual uint32_t lostSlots() const = 0;
    // The server's own handle of slot `index`'s process-request event (0 when none).
    virtual EventHandle processRequestEvent(int32_t index) const = 0;

protected:
    ~CycleClients() = default;
};

// Which driver channels have buffers, and how their samples are laid out. Written by the
// driver host while the cycle is quiesced; read by the cycle.
struct ChannelLayout {
    std::unique_ptr<ChannelFormat[]> inputFormats;   // one per driver input channel in use
    std::unique_ptr<ChannelFormat[]> outputFormats;  // one per driver output channel in use
    std::atomic<int32_t> createdInputCount{0};
    std::atomic<int32_t> createdOutputCount{0};
    int16_t createdInputs[kMaxChannels] = {};   // driver channel of each created input
    int16_t createdOutputs[kMaxChannels] = {};  // driver channel of each created output
    int32_t bufferFrames = 0;                   // frames per half, at most 8192
};

class BufferCycle {
public:
    // `region` may be null (no region: every switch passes the driver's record back).
    // `replySignal` is the event that clients set when their output is ready.
    BufferCycle(SharedRegion* region, Signal& replySignal, CycleClients& clients);
    ~BufferCycle();
    BufferCycle(const BufferCycle&) = delete;
    BufferCycle& operator=(const BufferCycle&) = delete;

    // Driver's thread: one cycle.
    TimeInfoRecord* bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag);
    // One input channel's conversion of the current cycle (created input i).
    void convertInput(int32_t i, int32_t half);

    // Process-reply thread (or the buffer switch in the other mode): takes every reply that
    // lies there; a cycle whose last awaited reply comes is handed over.
    void collectClientOutput();
    // When to look again at the cycle if no reply comes: its deadline, or as far as it can
    // be foreseen, the next cycle's.
    std::chrono::steady_clock::time_point replyWaitLimit() const;
    // Hands over, with what came, a cycle whose deadline has passed.
    void giveUpOverdueCycle();

    // Request loop: whether streaming is under way as the cycle sees it.
    bool streaming() const { return streaming_.load(); }
    // Ends streaming as the cycle sees it and waits until no cycle or collection is under
    // way, so that buffers and tables can change.
    void quiesce();
    // Streaming (again): the cycle's memory is locked, no output has a reply yet (a hand-over
    // gives silence where none came) and the processor keeper wakes.
    void resume();
    // Whether the process-reply thread collects (the driver takes output-ready notices);
    // starts or stops that thread.
    void collectOnReplyThread(bool on);
    bool collectsOnReplyThread() const { return replyThreadCollects_.load(); }
    ChannelLayout& layout() { return layout_; }
    const ChannelLayout& layout() const { return layout_; }
    // The cycle's period and deadline for the layout's buffer size at `rate`.
    void setCyclePeriod(double rate);
    // Wakes a collector waiting for replies, to look again (a slot was freed or lost).
    void wakeCollector() { replySignal_.signal(); }

    // Slots woken in the current cycle whose reply has not been taken yet.
    uint32_t awaitedSlots() const { return cycle_.load().awaited(); }
    // Replies the current cycle still waits for.
    int32_t outstandingReplies() const { return outstandingReplies_.load(); }
    // Slots that missed their cycle's deadline kLateAfterMisses times in a row and are not
    // waited for until a reply of theirs comes in time again.
    uint32_t lateSlots() const { return lateSlots_.load(std::memory_order_acquire); }
    // Times slot `index` became late.
    uint32_t lateEpisodes(int32_t index) const {
        return lateEpisodes_[index].load(std::memory_order_acquire);
    }
    // Request loop: a slot that stops being attached starts its next client in time.
    void forgetLateness(int32_t index);

    // The processor keeper's setting (off until set: the programs take it from the user's).
    // Takes effect at once, also while streaming.
    void setKeeperMode(KeeperMode mode);
    KeeperMode keeperMode() const { return keeper_.mode(); }
    bool keeperRunning() const { return keeper_.running(); }
    // The keeper itself: what auto decided; a mode set here takes effect at the driver's
    // next start.
    ProcessorKeeper& processorKeeper() { return keeper_; }

    // What the run's lock of the cycle's memory took (any thread; zero while quiesced).
    MemoryLockReport memoryLockReport() const {
        MemoryLockReport report;
        report.wantedBytes = lockWanted_.load(std::memory_order_relaxed);
        report.lockedBytes = lockLocked_.load(std::memory_order_relaxed);
        report.error = lockError_.load(std::memory_order_relaxed);
        return report;
    }
    // How often a driver's thread was raised to time-critical: once per thread and run.
    uint32_t priorityRaises() const { return timeCritical_.raises(); }

    // What the cycle counts (see cycle_accounting.h); read by the request loop.
    CycleAccounting& accounting() { return accounting_; }
    const CycleAccounting& accounting() const { return accounting_; }
    // Counting on (the default) or off, for benchmarks that weigh what it costs.
    void setAccounting(bool on) { accountingOn_.store(on, std::memory_order_relaxed); }
    int64_t periodNs() const { return cyclePeriodNs_.load(std::memory_order_relaxed); }
    int64_t deadlineNs() const { return cycleBudgetNs_.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;

    void publishTimeInfo(SharedRegion& r, const TimeInfoRecord* time, int32_t half,
                         int32_t switchFlag);
    // Clears the accumulators, wakes the started clients and publishes the cycle; returns
    // the cycle as published.
    CycleState beginCycle(SharedRegion& r, int32_t half, Clock::time_point began);
    // The previous cycle's hand-over, if still under way, must end before this switch
    // returns: the driver would take its notice for this cycle's.
    void awaitPreviousHandOver(CycleState previous);
    // Where the switch itself collects: the replies until the cycle is complete or its
    // deadline passes, then the hand-over.
    void collectUntilDeadline(CycleState cycle, Clock::time_point deadline);
    // Takes the reply of slot `index` for cycle `number` and mixes it; the last one awaited
    // completes the cycle. A reply that comes too late for the mix is dropped. The
    // collecting thread only (one at a time).
    void takeReply(int32_t index, uint32_t number, ClientSlot* slot);
    // Hands cycle `number` over with what came, silence for the rest; the slots still
    // waited for have missed it.
    void giveUpCycle(uint32_t number);
    // The cycle is complete or given up: its mix goes to the driver, unless the driver has
    // begun the next cycle (the half it exchanges is the host's to write only until then).
    // `missing`: woken slots whose reply it goes without (given up on).
    void finishCycle(float* accumulatorSet, int32_t half, uint32_t number, uint32_t missing = 0);
    bool counting() const { return accountingOn_.load(std::memory_order_relaxed); }
    float* accumulators(int set) { return set == 0 ? mixBuffer_.get() : spareMixBuffer_.get(); }
    // A new cycle of `set` begins: none of its outputs has a reply in it yet.
    void forgetWritten(int set);
    // Lateness: a slot woken and still waited for when its cycle was given up missed it; a
    // reply that comes in time makes a late slot one waited for again.
    void countMisses(uint32_t slots);
    void markInTime(int32_t index);
    void convertOutputFrom(float* accumulatorSet, int32_t a, int32_t half);
    // Request loop, quiesced: locks what the coming run's cycles touch, the most needed
    // first: the events, the header and the slots' fields, the accumulators in use, the input
    // halves in use, the output halves in use of the slots in use.
    void lockCycleMemory();

    SharedRegion* const region_;
    Signal& replySignal_;
    CycleClients& clients_;
    ChannelLayout layout_;
    std::unique_ptr<ProcessReplyThread> replyThread_;

    std::atomic<bool> streaming_{false};
    std::atomic<bool> replyThreadCollects_{false};  // the driver takes output-ready notices
    // Cycles and collections under way. Together with streaming_ it lets the request loop
    // wait, without a lock on the cycle's side, until nobody reads the tables.
    std::atomic<int32_t> busy_{0};
    // Keeps a processor awake for the clients around each cycle while the driver runs.
    ProcessorKeeper keeper_;
    // The driver's thread at time-critical from its first cycle of a run to the run's end.
    ThreadPriorityHold timeCritical_{kPriorityTimeCritical};
    MemoryLock memoryLock_;  // request loop
    // Its report, for other threads to read.
    std::atomic<size_t> lockWanted_{0};
    std::atomic<size_t> lockLocked_{0};
    std::atomic<int> lockError_{0};
    bool memoryShortfallLogged_ = false;  // request loop
    void publishLockReport();
    // How long a buffer switch waits for the previous cycle's hand-over: far longer than a
    // conversion and a call take, short enough that a device that blocks in its notice
    // loses a few cycles, not its audio.
    static constexpr std::chrono::microseconds kHandOverWait{2000};
    // The cycle under way. Cycle g mixes into accumulator set g & 1.
    SharedCycle cycle_;
    std::unique_ptr<float[]> mixBuffer_;
    std::unique_ptr<float[]> spareMixBuffer_;
    std::atomic<int32_t> cycleHalf_[2] = {};  // the half exchanged by the cycle of each set
    // Which created outputs (bit a of word a / 64) a reply has reached in the cycle of each
    // set. The first reply copies, the later ones add, and the hand-over gives silence where
    // none came: the accumulators need no clearing, which would stand between the buffer
    // switch and the clients' wake-ups and grow with the channels. The collecting thread and
    // beginCycle (for a set nobody mixes into) write them.
    std::atomic<uint64_t> written_[2][kMaxChannels / 64] = {};
    std::atomic<int32_t> outstandingReplies_{0};
    // Cycles counted without wrapping (driver's thread), and the count of each set's cycle.
    uint64_t cyclesBegun_ = 0;
    std::atomic<uint64_t> cycleSerial_[2] = {};
    // A cycle is handed over at its deadline, this far into its period, with what came:
    // a client that does not answer costs the others nothing but its own part.
    std::atomic<int64_t> cyclePeriodNs_{0};
    std::atomic<int64_t> cycleBudgetNs_{0};
    std::atomic<int64_t> cycleDeadlineNs_{0};  // of the cycle under way, steady_clock
    std::atomic<uint32_t> lateSlots_{0};
    std::atomic<uint8_t> missedInRow_[kMaxClients] = {};
    std::atomic<uint32_t> lateEpisodes_[kMaxClients] = {};  // times each slot became late
    CycleAccounting accounting_;
    std::atomic<bool> accountingOn_{true};
};

}  // namespace zavo
