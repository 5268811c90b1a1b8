// One buffer cycle: the driver's input to float for every client, the started clients woken,
// their output summed per driver channel and handed back in the driver's format.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <thread>

#include "drivers/call_layer.h"
#include "host/buffer_cycle.h"
#include "host/process_reply_thread.h"

namespace zavo {

namespace {

// Marks a cycle or collection as under way for its scope (see BufferCycle::quiesce).
class BusyScope {
public:
    explicit BusyScope(std::atomic<int32_t>& busy) : busy_(busy) { busy_.fetch_add(1); }
    ~BusyScope() { busy_.fetch_sub(1); }

private:
    std::atomic<int32_t>& busy_;
};

using Clock = std::chrono::steady_clock;

Clock::time_point atNs(int64_t ns) { return Clock::time_point(std::chrono::nanoseconds(ns)); }
int64_t nsOf(Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

BufferCycle::BufferCycle(SharedRegion* region, Signal& replySignal, CycleClients& clients,
                         RunSupport& run)
    : region_(region),
      replySignal_(replySignal),
      clients_(clients),
      run_(run),
      // Left unwritten: a run clears what its channels use, and pages nobody uses cost nothing.
      mixBuffer_(std::make_unique_for_overwrite<float[]>(kMixBufferFloats)),
      spareMixBuffer_(std::make_unique_for_overwrite<float[]>(kMixBufferFloats)) {
    replyThread_ = std::make_unique<ProcessReplyThread>(*this, replySignal_);
}

BufferCycle::~BufferCycle() {
    // Stopped by its owner before the driver's buffers go; here only if it never was.
    replyThread_->stop();
}

void BufferCycle::collectOnReplyThread(bool on) {
    replyThreadCollects_ = on;
    if (on)
        replyThread_->start(2);
    else
        replyThread_->stop();
}

void BufferCycle::forgetWritten(int set) {
    for (auto& word : written_[set]) word.store(0, std::memory_order_relaxed);
}

void BufferCycle::resume() {
    addCycleMemory();
    // No output has a reply yet: a hand-over before any gives silence.
    forgetWritten(0);
    forgetWritten(1);
    accounting_.runStarts();
    run_.runStarts();
    streaming_ = true;
    // The reply thread, idle while nothing ran, looks at the new run's deadlines from now on.
    replySignal_.signal();
}

bool BufferCycle::installLayout(ChannelLayout layout) {
    if (streaming_.load()) return false;
    layout_ = std::move(layout);
    frames_.store(layout_.bufferFrames(), std::memory_order_relaxed);
    updatePeriod();
    return true;
}

void BufferCycle::quiesce() {
    streaming_ = false;
    replySignal_.signal();  // a buffer switch waiting for replies wakes and sees it
    while (busy_.load() != 0) std::this_thread::yield();
    run_.runEnded();
    // Nothing of the last cycle may complete it after streaming resumes: the device would
    // get a stray half and notice before its first switch.
    cycle_.apply([](CycleState c) { return std::optional<CycleState>(c.quiesced()); });
    outstandingReplies_.store(0, std::memory_order_relaxed);
    lateness_.clear();
}

void BufferCycle::addCycleMemory() {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    run_.addCycleMemory(Signal::stateWord(replySignal_.handle()), sizeof(uint32_t));
    for (int32_t i = 0; i < kMaxClients; ++i)
        run_.addCycleMemory(Signal::stateWord(clients_.processRequestEvent(i)), sizeof(uint32_t));
    run_.addCycleMemory(&r->header, sizeof r->header);
    for (const ClientSlot& slot : r->slots)
        run_.addCycleMemory(&slot, offsetof(ClientSlot, outputSamples));
    const size_t bytes = sizeof(float) * static_cast<size_t>(layout_.bufferFrames());
    const int32_t outputs = layout_.createdOutputCount();
    run_.addCycleMemory(mixBuffer_.get(), bytes * static_cast<size_t>(outputs));
    run_.addCycleMemory(spareMixBuffer_.get(), bytes * static_cast<size_t>(outputs));
    const int32_t inputs = layout_.createdInputCount();
    for (int32_t half = 0; half < 2; ++half)
        for (int32_t i = 0; i < inputs; ++i)
            run_.addCycleMemory(inputSamplesOf(*r, half, layout_.createdInput(i)), bytes);
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        for (int32_t half = 0; half < 2; ++half)
            for (int32_t a = 0; a < outputs; ++a)
                run_.addCycleMemory(outputSamplesOf(slot, half, layout_.createdOutput(a)), bytes);
    }
}

void BufferCycle::setCyclePeriod(double rate) {
    // The server's own rate: the region's copy is the clients' to scribble on.
    if (!std::isfinite(rate) || rate < 1000.0 || rate > 1.0e6) rate = 48000.0;
    rate_.store(rate, std::memory_order_relaxed);
    updatePeriod();
}

void BufferCycle::updatePeriod() {
    const double rate = rate_.load(std::memory_order_relaxed);
    const int32_t frames = std::max(frames_.load(std::memory_order_relaxed), 1);
    const auto period = static_cast<int64_t>(frames * 1.0e9 / rate);
    cyclePeriodNs_.store(period, std::memory_order_relaxed);
    deadline_.setPeriod(period);
    cycleBudgetNs_.store(deadline_.budgetNs(), std::memory_order_relaxed);
    run_.setPeriod(period);
}

TimeInfoRecord* BufferCycle::bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag) {
    SharedRegion* r = region_;
    if (r == nullptr) return time;
    const BusyScope busy(busy_);
    if (!streaming_) return time;
    const Clock::time_point began = Clock::now();
    const int32_t half = index & 1;
    publishTimeInfo(*r, time, half, switchFlag);
    const int64_t period = cyclePeriodNs_.load(std::memory_order_relaxed);
    // The device's next switch is due a period after this one's: after the driver's stamp of
    // it when that lies on our clock (at most a period before the call), else after the call.
    int64_t startNs = nsOf(began);
    if (time != nullptr) {
        const auto stamp = static_cast<int64_t>(wideToUint64(time->systemTime));
        if (accounting_.enabled()) accounting_.switchStamped(stamp, period);
        if (stamp <= startNs && stamp >= startNs - period) startNs = stamp;
    }

    // Time-critical from the run's first cycle on; quiesce gives the driver's thread its own
    // scheduling back.
    run_.holdCycleThread();
    const int32_t inputs = layout_.createdInputCount();
    for (int32_t i = 0; i < inputs; ++i) convertInput(i, half);

    const CycleState previous = cycle_.load();
    const CycleState cycle = beginCycle(*r, half, began, startNs);
    if (!awaitPreviousHandOver(previous)) {
        forgoCycle(cycle.number());
    } else if (cycle.complete()) {
        // A cycle with nobody to wait for is silence, handed over at once: the device would
        // otherwise play the half as it was left, two cycles ago or in an earlier run.
        finishCycle(accumulators(cycle.set()), half, cycle.number());
    }
    if (!replyThreadCollects_.load(std::memory_order_relaxed))
        collectUntilDeadline(cycle, atNs(cycleDeadlineNs_.load(std::memory_order_relaxed)));
    return time;
}

void BufferCycle::publishTimeInfo(SharedRegion& r, const TimeInfoRecord* time, int32_t half,
                                 int32_t switchFlag) {
    RegionHeader& h = r.header;
    if (time != nullptr) std::memcpy(&h.timeInfo, time, sizeof(TimeInfoRecord));
    sharedStore(h.bufferIndex, half);
    sharedStore(h.switchFlag, switchFlag);
}

CycleState BufferCycle::beginCycle(SharedRegion& r, int32_t half, Clock::time_point began,
                                   int64_t startNs) {
    // This cycle's accumulator set, unless a collection two cycles late still mixes into
    // it: then nothing is mixed this cycle rather than the set being taken from under it.
    const CycleState before = cycle_.load();
    const bool mixing = before.nextMayMix();
    const int set = static_cast<int>((before.number() + 1) & 1);
    if (mixing) {
        forgetWritten(set);
        cycleHalf_[set].store(half, std::memory_order_relaxed);
    }

    // A slot whose client process has ended, or whose client has not attached again since
    // a driver reset, is neither woken nor awaited, even before the request loop frees it.
    const uint32_t lost = clients_.unwakeableSlots();
    uint32_t woken = 0;
    for (int32_t i = 0; i < kMaxClients; ++i) {
        const ClientSlot& slot = r.slots[i];
        if ((lost & (1u << i)) == 0 && sharedLoad(slot.inUse) != 0 && sharedLoad(slot.started) != 0)
            woken |= 1u << i;
    }
    bookRequestsTaken();
    // A late slot whose reply to the previous cycle lies there now answered within its
    // period: it is waited for again. Any reply still lying in a slot answers an earlier
    // cycle: counted against this one, it would mix the buffer that its client is about to
    // rewrite for this cycle.
    for (uint32_t bits = woken; bits != 0; bits &= bits - 1) {
        const int32_t i = std::countr_zero(bits);
        if (sharedExchange(r.slots[i].outputReady, 0) == 0) continue;
        ledger_.replyAnswersEarlier(i);
        if (accounting_.enabled()) accounting_.replyLate(i, nsOf(Clock::now()));
        if ((lateness_.late() & (1u << i)) != 0) lateness_.markInTime(i);
    }
    deadline_.cycleBegan();
    const int64_t budget = deadline_.budgetNs();
    cycleBudgetNs_.store(budget, std::memory_order_relaxed);
    const int64_t previousDeadlineNs = cycleDeadlineNs_.exchange(startNs + budget,
                                                                 std::memory_order_relaxed);
    const uint32_t late = lateness_.late();
    // Published after the set's replies were forgotten; the collector's own bits stay as
    // they are.
    CycleState cycle, previous;
    cycle_.apply([&](CycleState c) {
        previous = c;
        cycle = c.began(woken, late, mixing);
        return std::optional<CycleState>(cycle);
    });
    if (!previous.handedOver() && !previous.complete()) {
        // The previous cycle was neither complete nor given up before this one began: the
        // collecting thread woke too late for its deadline. Its slots missed it as if it had
        // been given up, and the margin learns how late the wake-up came at least.
        lateness_.countMisses(previous.waitedFor());
        deadline_.wokeLate(nsOf(began) - previousDeadlineNs);
        if (accounting_.enabled()) accounting_.handOverLost(previous.set(), previous.awaited());
    }
    // The keeper orders cycles, so it gets a count that does not wrap.
    const uint64_t serial = ++cyclesBegun_;
    cycleSerial_[cycle.set()].store(serial, std::memory_order_relaxed);
    run_.cycleBegan(serial);
    if (cycle.complete()) run_.cycleDone(serial);
    outstandingReplies_.store(std::popcount(cycle.waitedFor()), std::memory_order_relaxed);
    if (accounting_.enabled())
        accounting_.cycleBegan(cycle.set(), nsOf(began), nsOf(Clock::now()), woken, mixing);
    // A client that still owes an earlier cycle's reply gets this cycle's request once that
    // reply is in (takeReply), not before: the two replies would meet in one flag.
    const ReplyLedger ledger = ledger_.load();
    for (uint32_t bits = woken; bits != 0; bits &= bits - 1) {
        const int32_t i = std::countr_zero(bits);
        if (!ledger.owesEarlier(i)) request(i);
    }
    return cycle;
}

void BufferCycle::request(int32_t index) {
    // Noted before it is set: the next cycle's start must look at every request set. One
    // noted only after that start has looked is looked at by the start after; a request of
    // the collecting thread that comes so late is set after this cycle's bufferIndex, so it
    // is answered for this cycle, whose start requests the slot itself as well.
    const EventHandle event = clients_.processRequestEvent(index);
    requested_[index].store(event, std::memory_order_relaxed);
    requestedSlots_.fetch_or(1u << index, std::memory_order_release);
    Signal::signal(event);
}

void BufferCycle::bookRequestsTaken() {
    uint32_t forgotten = forgottenSlots_.exchange(0, std::memory_order_acq_rel);
    uint32_t taken = 0;
    const uint32_t requested = requestedSlots_.exchange(0, std::memory_order_acquire);
    for (uint32_t bits = requested; bits != 0; bits &= bits - 1) {
        const int32_t i = std::countr_zero(bits);
        const EventHandle request = requested_[i].load(std::memory_order_relaxed);
        // A slot whose events changed since has a new client.
        if (request != clients_.processRequestEvent(i)) forgotten |= 1u << i;
        if ((forgotten & (1u << i)) == 0 && !Signal::takeBack(request)) taken |= 1u << i;
    }
    ledger_.forget(forgotten);
    ledger_.requestsTaken(taken);
}

bool BufferCycle::awaitPreviousHandOver(CycleState previous) {
    // The hand-over is a conversion and a call away; the sleep lets a collector that this
    // thread's priority keeps off the processor finish. The wait is bounded: a device whose
    // notice returns only after this call has would otherwise hang both. Such a notice has
    // been counted when the call returns; one not yet begun has not.
    if (!previous.handingOver()) return true;
    const auto giveUp = Clock::now() + kHandOverWait;
    for (int spins = 0;; ++spins) {
        const CycleState now = cycle_.load();
        if (!now.handingOver()) return true;
        if (spins >= 64) {
            if (Clock::now() >= giveUp) return now.noticing();
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }
}

void BufferCycle::forgoCycle(uint32_t number) {
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.forgone(number); });
    if (!before) return;
    outstandingReplies_.store(0, std::memory_order_relaxed);
    // The server's dropout, not its clients'.
    if (accounting_.enabled()) accounting_.handOverLost(before->set(), 0);
    run_.cycleDone(cycleSerial_[number & 1].load(std::memory_order_relaxed));
}

void BufferCycle::collectUntilDeadline(CycleState cycle, Clock::time_point deadline) {
    const uint32_t number = cycle.number();
    for (;;) {
        const CycleState now = cycle_.load();
        if (now.number() != number || now.handedOver() || now.complete() || !streaming_) break;
        if (!replySignal_.signalAndWait(deadline)) {
            // How late the deadline woke this thread is the margin's measure.
            deadline_.wokeLate(nsOf(Clock::now()) - nsOf(deadline));
            break;
        }
        collectClientOutput();
    }
    // Past the deadline (a client that does not answer, or the driver stopping): the device
    // plays this half when the switch returns, so it gets what came, silence for the rest.
    // Nothing else collects in this mode.
    giveUpCycle(number);
    run_.cycleDone(cycleSerial_[number & 1].load(std::memory_order_relaxed));
}

void BufferCycle::collectClientOutput() {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    const BusyScope busy(busy_);
    if (!streaming_) return;
    for (int32_t i = 0; i < kMaxClients; ++i) {
        ClientSlot& slot = r->slots[i];
        if (sharedLoad(slot.inUse) == 0 || sharedLoad(slot.outputReady) == 0) continue;
        // The cycle is read before the reply is taken: a reply taken while one cycle runs is
        // never counted against the next.
        const uint32_t number = cycle_.load().number();
        if (sharedExchange(slot.outputReady, 0) != 0) takeReply(i, number, slot);
    }
    // A client whose process has ended, or whose slot was freed (detached, dropped) after
    // it was woken, never replies to this cycle: it adds silence.
    const CycleState state = cycle_.load();
    const uint32_t awaited = state.awaited();
    uint32_t gone = clients_.lostSlots() & awaited;
    for (uint32_t bits = awaited & ~gone; bits != 0; bits &= bits - 1)
        if (sharedLoad(r->slots[std::countr_zero(bits)].inUse) == 0) gone |= bits & (~bits + 1);
    for (uint32_t bits = gone; bits != 0; bits &= bits - 1)
        stopAwaitingGone(std::countr_zero(bits), state.number());
}

inline void BufferCycle::mixReply(ClientSlot& slot, int set, int32_t half) {
    float* accumulatorSet = accumulators(set);
    const int32_t n = layout_.bufferFrames();
    const int32_t outputs = layout_.createdOutputCount();
    uint64_t written[kMaxChannels / 64];
    for (int w = 0; w < kMaxChannels / 64; ++w)
        written[w] = written_[set][w].load(std::memory_order_relaxed);
    for (int32_t a = 0; a < outputs; ++a) {
        const int32_t channel = layout_.createdOutput(a);
        if (sharedLoad(slot.outputWanted[channel], std::memory_order_relaxed) == 0) continue;
        float* sum = accumulatorSet + static_cast<size_t>(a) * n;
        const float* samples = outputSamplesOf(slot, half, channel);
        const uint64_t bit = uint64_t{1} << (a & 63);
        if ((written[a >> 6] & bit) != 0) {
            mixSamples(sum, samples, n);
        } else {
            std::memcpy(sum, samples, sizeof(float) * static_cast<size_t>(n));
            written[a >> 6] |= bit;
        }
    }
    for (int w = 0; w < kMaxChannels / 64; ++w)
        written_[set][w].store(written[w], std::memory_order_relaxed);
}

void BufferCycle::takeReply(int32_t index, uint32_t number, ClientSlot& slot) {
    // A reply to an earlier cycle than this one is stale: that cycle's output is gone, and
    // this one's half is not what the client wrote.
    if (ledger_.replyAnswersEarlier(index)) {
        if (accounting_.enabled()) accounting_.replyLate(index, nsOf(Clock::now()));
        // The request held back for the cycle under way, while that cycle still awaits it.
        const CycleState now = cycle_.load();
        if ((now.awaited() & (1u << index)) != 0 && !now.handedOver()) request(index);
        return;
    }
    // One reply per awaited slot and cycle; a late or repeated reply is dropped.
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.tookReply(index, number); });
    if (!before) {
        if (accounting_.enabled()) accounting_.replyLate(index, nsOf(Clock::now()));
        // Too late for the mix, but a late slot that answers its own cycle before the
        // deadline is in time again.
        if ((lateness_.late() & (1u << index)) != 0 && cycle_.load().number() == number &&
            Clock::now() < atNs(cycleDeadlineNs_.load(std::memory_order_relaxed)))
            lateness_.markInTime(index);
        return;
    }
    const Collection collection(cycle_);
    const int set = before->set();
    const int32_t half = cycleHalf_[set].load(std::memory_order_relaxed);
    lateness_.markInTime(index);
    const int64_t takenNs = accounting_.enabled() ? nsOf(Clock::now()) : 0;
    if (takenNs != 0) accounting_.replyTaken(index, set, takenNs);
    mixReply(slot, set, half);
    if (takenNs != 0) accounting_.replyMixed(set, nsOf(Clock::now()) - takenNs);
    const CycleState after = *before->tookReply(index, number);
    outstandingReplies_.store(std::popcount(after.waitedFor()), std::memory_order_relaxed);
    if (after.complete()) finishCycle(accumulators(set), half, number);
}

void BufferCycle::stopAwaitingGone(int32_t index, uint32_t number) {
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.tookReply(index, number); });
    if (!before) return;
    const Collection collection(cycle_);
    const CycleState after = *before->tookReply(index, number);
    outstandingReplies_.store(std::popcount(after.waitedFor()), std::memory_order_relaxed);
    const int set = before->set();
    if (after.complete())
        finishCycle(accumulators(set), cycleHalf_[set].load(std::memory_order_relaxed), number);
}

void BufferCycle::giveUpCycle(uint32_t number) {
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.gaveUp(number); });
    if (!before) return;
    const Collection collection(cycle_);
    lateness_.countMisses(before->waitedFor());
    outstandingReplies_.store(0, std::memory_order_relaxed);
    const int set = before->set();
    finishCycle(accumulators(set), cycleHalf_[set].load(std::memory_order_relaxed), number,
                before->awaited());
}

Clock::time_point BufferCycle::replyWaitLimit() const {
    const Clock::time_point now = Clock::now();
    const Clock::time_point idle = now + std::chrono::milliseconds(500);
    const CycleState state = cycle_.load();
    const Clock::time_point deadline = atNs(cycleDeadlineNs_.load(std::memory_order_relaxed));
    if (!state.handedOver() && state.awaited() != 0) return deadline;
    if (!streaming_) return idle;
    // The next cycle's deadline, as far as it can be foreseen: a period after this one's.
    // A switch that comes later than that is looked at again a period on.
    const auto period = std::chrono::nanoseconds(cyclePeriodNs_.load(std::memory_order_relaxed));
    const Clock::time_point next = deadline + period;
    return std::min(next > now ? next : now + period, idle);
}

void BufferCycle::giveUpOverdueCycle() {
    const CycleState state = cycle_.load();
    if (state.handedOver() || state.awaited() == 0) return;
    const int64_t lateNs = nsOf(Clock::now()) - cycleDeadlineNs_.load(std::memory_order_relaxed);
    if (lateNs < 0) return;
    const BusyScope busy(busy_);
    if (!streaming_) return;
    deadline_.wokeLate(lateNs);
    giveUpCycle(state.number());
}

void BufferCycle::finishCycle(float* accumulatorSet, int32_t half, uint32_t number,
                              uint32_t missing) {
    // Too late once the driver has begun the next cycle: it has taken the half back, and a
    // notice now would be taken for that next cycle's.
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.handOverBegan(number); });
    if (!before) {
        if (accounting_.enabled())
            accounting_.handOverLost(static_cast<int>(number & 1), missing);
        return;
    }
    // Late slots the cycle did not wait for go without too when their reply has not come.
    const int64_t startedNs = nsOf(Clock::now());
    if (accounting_.enabled())
        accounting_.handedOver(before->set(), missing | before->awaited(), startedNs);
    const int32_t outputs = layout_.createdOutputCount();
    const int32_t frames = layout_.bufferFrames();
    const int set = static_cast<int>(number & 1);
    for (int32_t a = 0; a < outputs; ++a) {
        // Silence where no reply came.
        if ((written_[set][a >> 6].load(std::memory_order_relaxed) & (uint64_t{1} << (a & 63))) == 0)
            std::fill_n(accumulatorSet + static_cast<size_t>(a) * frames, frames, 0.0f);
        convertOutputFrom(accumulatorSet, a, half);
    }
    cycle_.beginNotice();
    ZAVOOutputReady();
    deadline_.handedOver(nsOf(Clock::now()) - startedNs);
    if (accounting_.enabled()) accounting_.outputAnnounced(set, nsOf(Clock::now()));
    cycle_.endHandOver();
    run_.cycleDone(cycleSerial_[number & 1].load(std::memory_order_relaxed));
}

void BufferCycle::convertInput(int32_t i, int32_t half) {
    const int32_t channel = layout_.createdInput(i);
    const ChannelFormat& format = layout_.inputFormat(channel);
    void* source = format.buffers[half];
    if (source == nullptr || format.width == 0 || region_ == nullptr) return;
    convertToFloat(format, source, inputSamplesOf(*region_, half, channel), layout_.bufferFrames());
}

void BufferCycle::convertOutputFrom(float* accumulatorSet, int32_t a, int32_t half) {
    const int32_t channel = layout_.createdOutput(a);
    const ChannelFormat& format = layout_.outputFormat(channel);
    void* target = format.buffers[half];
    if (target == nullptr || format.width == 0) return;
    const int32_t frames = layout_.bufferFrames();
    convertFromFloat(format, accumulatorSet + static_cast<size_t>(a) * frames, target, frames);
}

}  // namespace zavo
