#pragma once
// The buffer cycle: each buffer switch converts the driver's input to float for every
// client, wakes the started clients, sums their output per driver channel and hands the sum
// back in the driver's format, at the latest by the cycle's deadline.
//
// The deadline: the device takes a cycle's output until its next buffer switch, a period
// after this one began (the driver's time stamp of the switch, when it lies on our clock,
// else the switch call). The cycle is given up that much earlier than that: the time its
// hand-over takes and a margin for the collecting thread's wake-up to come late, both
// measured (host/cycle_deadline.h).
//
// Words:
//   woken        a slot whose process-request event the cycle set: in use, started and not
//                unwakeable
//   unwakeable   in use and started, but its client's process has ended or it has not
//                attached again since a driver reset: neither woken nor awaited
//   awaited      woken, and its reply may still be taken for this cycle
//   late         missed kLateAfterMisses deadlines in a row (host/lateness.h): still woken
//                and awaited, but not waited for, until a reply of it comes in time
//   waitedFor    the awaited replies that hold the hand-over back: the awaited slots that
//                are not late (all of them when everyone woken is late)
//   outstanding  how many replies are waited for (outstandingReplies)
//   complete     nothing is waited for any more: the cycle is handed over at once
//   missed       woken and still waited for when its cycle was given up
//   stale        a reply to an earlier cycle that comes once the next has begun: its
//                output is gone, and it is not mixed into the next (host/reply_ledger.h)
//   lost         its client's process has ended, as far as the client exchange knows
//   gone         awaited but never to reply to this cycle: lost, or its slot freed since the
//                wake; the cycle stops awaiting it and it adds silence
//   collection   taking replies (mixing each into the cycle's accumulators) or giving a
//                cycle up; one collecting thread at a time
//   hand-over    the mix converted into the driver's half and the output-ready notice; at
//                most once per cycle, and never once the next cycle has begun
//   give up      at the deadline: the hand-over with what came, silence for the rest
//   forgone      a cycle whose switch had to return while the previous hand-over had not
//                yet come to its notice: the driver takes that late notice for this
//                cycle's, so this cycle's half is left alone and nothing is handed over
//
// The two ways of collecting, chosen when the driver is opened:
//
//   the switch waits (the driver takes no output-ready notices):
//     driver's thread  |input, wake|-- wait, take each reply --|hand-over|return
//     clients                      |-- work --|reply
//     A reply that does not come by the deadline: the wait ends there and the cycle is given
//     up; the switch returns with what came.
//
//   the reply thread collects (the driver takes output-ready notices):
//     driver's thread  |input, wake|return                    |next switch ...
//     reply thread                 |take, mix|...|last: hand-over, notice
//     clients                      |-- work --|reply
//     A reply that does not come by the deadline: the reply thread wakes there and gives
//     the cycle up.
//
// Threads:
//   driver's thread     bufferSwitch; setCyclePeriod (the driver's rate callback)
//   collecting thread   collectClientOutput, giveUpOverdueCycle: the process-reply thread
//                       while the driver takes output-ready notices, else the driver's thread
//                       inside bufferSwitch
//   request loop        quiesce, resume, installLayout, setCyclePeriod, forgetLateness,
//                       collectOnReplyThread
//   any thread          the read-only looks (awaitedSlots, lateSlots, ...)
// The cycle's side allocates nothing, takes no lock and logs nothing, and after a run's first
// cycle makes no system call but the events' wake-ups. The layout changes only while the
// cycle is quiesced.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "drivers/zavo_driver.h"
#include "host/channel_layout.h"
#include "host/cycle_accounting.h"
#include "host/cycle_deadline.h"
#include "host/cycle_state.h"
#include "host/lateness.h"
#include "host/reply_ledger.h"
#include "host/run_support.h"
#include "platform/signal.h"
#include "protocol/shared_region.h"

namespace zavo {

class ProcessReplyThread;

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

class BufferCycle {
public:
    // `region` may be null (no region: every switch passes the driver's record back).
    // `replySignal` is the event that clients set when their output is ready. `run` keeps up
    // what a run needs beside the cycle.
    BufferCycle(SharedRegion* region, Signal& replySignal, CycleClients& clients, RunSupport& run);
    ~BufferCycle();
    BufferCycle(const BufferCycle&) = delete;
    BufferCycle& operator=(const BufferCycle&) = delete;

    // Driver's thread: one cycle.
    TimeInfoRecord* bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag);

    // The collecting thread: takes every reply that lies there; a cycle whose last reply
    // waited for comes is handed over.
    void collectClientOutput();
    // When to look again at the cycle if no reply comes: its deadline, or as far as it can
    // be foreseen, the next cycle's.
    std::chrono::steady_clock::time_point replyWaitLimit() const;
    // Gives a cycle whose deadline has passed up.
    void giveUpOverdueCycle();

    // Request loop: whether streaming is under way as the cycle sees it.
    bool streaming() const { return streaming_.load(); }
    // Ends streaming as the cycle sees it and waits until no cycle or collection is under
    // way, so that the layout can change.
    void quiesce();
    // Streaming (again): no output has a reply yet (a hand-over gives silence where none
    // came), and what a run needs beside the cycle is kept up.
    void resume();
    // While quiesced: the channels, buffers and formats of the coming cycles. Refused (false)
    // while streaming.
    bool installLayout(ChannelLayout layout);
    const ChannelLayout& layout() const { return layout_; }
    // Whether the process-reply thread collects (the driver takes output-ready notices);
    // starts or stops that thread.
    void collectOnReplyThread(bool on);
    bool collectsOnReplyThread() const { return replyThreadCollects_.load(); }
    // The cycle's period and deadline for the layout's buffer size at `rate`.
    void setCyclePeriod(double rate);
    // Wakes a collector waiting for replies, to look again (a slot was freed or lost).
    void wakeCollector() { replySignal_.signal(); }

    // Slots woken in the current cycle whose reply has not been taken yet.
    uint32_t awaitedSlots() const { return cycle_.load().awaited(); }
    // Replies the current cycle still waits for.
    int32_t outstandingReplies() const { return outstandingReplies_.load(); }
    // Late slots: not waited for until a reply of theirs comes in time again.
    uint32_t lateSlots() const { return lateness_.late(); }
    // Times slot `index` became late.
    uint32_t lateEpisodes(int32_t index) const { return lateness_.episodes(index); }
    // Request loop: a slot that stops being attached starts its next client in time, and
    // owing no reply.
    void forgetLateness(int32_t index) {
        lateness_.markInTime(index);
        forgottenSlots_.fetch_or(1u << index, std::memory_order_acq_rel);
    }

    // What the cycle counts (see cycle_accounting.h); read by the request loop.
    CycleAccounting& accounting() { return accounting_; }
    const CycleAccounting& accounting() const { return accounting_; }
    int64_t periodNs() const { return cyclePeriodNs_.load(std::memory_order_relaxed); }
    // How far into its period the current cycle's deadline lies.
    int64_t deadlineNs() const { return cycleBudgetNs_.load(std::memory_order_relaxed); }
    // What the deadline is made of.
    const CycleDeadline& deadline() const { return deadline_; }

private:
    using Clock = std::chrono::steady_clock;

    void publishTimeInfo(SharedRegion& r, const TimeInfoRecord* time, int32_t half,
                         int32_t switchFlag);
    // One input channel's conversion of the current cycle (created input i).
    void convertInput(int32_t i, int32_t half);
    // Forgets the replies of the cycle's accumulator set, wakes the started clients and
    // publishes the cycle, whose deadline counts from `startNs`; returns the cycle as
    // published.
    CycleState beginCycle(SharedRegion& r, int32_t half, Clock::time_point began, int64_t startNs);
    // Which of the previous cycle's process requests their clients took (the rest are
    // taken back), into the ledger.
    void bookRequestsTaken();
    // Sets slot `index`'s process request for the cycle under way.
    void request(int32_t index);
    // The previous cycle's hand-over, if still under way, must give its notice before this
    // switch returns: the driver would take a later notice for this cycle's. False when,
    // after a bounded wait, it has not begun to.
    bool awaitPreviousHandOver(CycleState previous);
    // This cycle hands nothing over (see CycleState::forgone).
    void forgoCycle(uint32_t number);
    // Where the switch itself collects: the replies until the cycle is complete or its
    // deadline passes, then the hand-over.
    void collectUntilDeadline(CycleState cycle, Clock::time_point deadline);
    // The reply of slot `index` to cycle `number`, which lies in `slot`: mixed, unless it
    // comes too late for the mix; the last one waited for completes the cycle.
    void takeReply(int32_t index, uint32_t number, ClientSlot& slot);
    // Slot `index` is gone: cycle `number` stops awaiting it, and it adds silence.
    void stopAwaitingGone(int32_t index, uint32_t number);
    // The reply's samples into the accumulators of `set`: the first reply of an output
    // copies, the later ones add.
    void mixReply(ClientSlot& slot, int set, int32_t half);
    // Hands cycle `number` over with what came, silence for the rest; the slots still
    // waited for have missed it.
    void giveUpCycle(uint32_t number);
    // The cycle is complete or given up: its mix goes to the driver, unless the driver has
    // begun the next cycle (the half it exchanges is the host's to write only until then).
    // `missing`: woken slots whose reply it goes without (given up on).
    void finishCycle(float* accumulatorSet, int32_t half, uint32_t number, uint32_t missing = 0);
    float* accumulators(int set) { return set == 0 ? mixBuffer_.get() : spareMixBuffer_.get(); }
    // A new cycle of `set` begins: none of its outputs has a reply in it yet.
    void forgetWritten(int set);
    void convertOutputFrom(float* accumulatorSet, int32_t a, int32_t half);
    // Request loop, quiesced: tells `run_` what the coming run's cycles touch, the most
    // needed first: the events, the header and the slots' fields, the accumulators in use,
    // the input halves in use, the output halves in use of the slots in use.
    void addCycleMemory();
    void updatePeriod();

    SharedRegion* const region_;
    Signal& replySignal_;
    CycleClients& clients_;
    RunSupport& run_;
    ChannelLayout layout_;
    std::unique_ptr<ProcessReplyThread> replyThread_;

    std::atomic<bool> streaming_{false};
    std::atomic<bool> replyThreadCollects_{false};  // the driver takes output-ready notices
    // Cycles and collections under way. Together with streaming_ it lets the request loop
    // wait, without a lock on the cycle's side, until nobody reads the tables.
    std::atomic<int32_t> busy_{0};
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
    // A cycle is handed over at its deadline with what came: a client that does not answer
    // costs the others nothing but its own part.
    std::atomic<double> rate_{48000.0};
    std::atomic<int32_t> frames_{0};  // the layout's, for the driver's thread
    std::atomic<int64_t> cyclePeriodNs_{0};
    std::atomic<int64_t> cycleBudgetNs_{0};
    std::atomic<int64_t> cycleDeadlineNs_{0};  // of the cycle under way, steady_clock
    CycleDeadline deadline_;
    SharedLateness lateness_;
    SharedReplyLedger ledger_;
    // The process requests set that the next cycle's start has not looked at yet (a bit per
    // slot), and the event each was set on. Set by the driver's thread, or by the collecting
    // thread for a request held back while a reply was owed.
    std::atomic<uint32_t> requestedSlots_{0};
    std::atomic<EventHandle> requested_[kMaxClients] = {};
    // Slots whose client has gone since the last cycle began; request loop to driver's thread.
    std::atomic<uint32_t> forgottenSlots_{0};
    CycleAccounting accounting_;
};

}  // namespace zavo
