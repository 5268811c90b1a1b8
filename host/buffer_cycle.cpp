// One buffer cycle: the driver's input to float for every client, the started clients woken,
// their output summed per driver channel and handed back in the driver's format.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <thread>

#include "drivers/call_layer.h"
#include "host/buffer_cycle.h"
#include "host/process_reply_thread.h"
#include "platform/log.h"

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

BufferCycle::BufferCycle(SharedRegion* region, Signal& replySignal, CycleClients& clients)
    : region_(region),
      replySignal_(replySignal),
      clients_(clients),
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
    lockCycleMemory();
    // No output has a reply yet: a hand-over before any gives silence.
    forgetWritten(0);
    forgetWritten(1);
    accounting_.runStarts();
    streaming_ = true;
    keeper_.start(cyclePeriodNs_.load(std::memory_order_relaxed));
    // The reply thread, idle while nothing ran, looks at the new run's deadlines from now on.
    replySignal_.signal();
}

void BufferCycle::forgetLateness(int32_t index) {
    missedInRow_[index].store(0, std::memory_order_relaxed);
    lateSlots_.fetch_and(~(1u << index), std::memory_order_acq_rel);
}

void BufferCycle::quiesce() {
    streaming_ = false;
    replySignal_.signal();  // a buffer switch waiting for replies wakes and sees it
    while (busy_.load() != 0) std::this_thread::yield();
    // No switch raises a thread any more: the driver's thread gets its own scheduling back
    // while the driver still runs it.
    timeCritical_.release();
    keeper_.stop();
    memoryLock_.unlock();
    publishLockReport();
    // Nothing of the last cycle may complete it after streaming resumes: the device would
    // get a stray half and notice before its first switch.
    cycle_.apply([](CycleState c) { return std::optional<CycleState>(c.quiesced()); });
    outstandingReplies_.store(0, std::memory_order_relaxed);
    lateSlots_.store(0, std::memory_order_release);
    for (auto& missed : missedInRow_) missed.store(0, std::memory_order_relaxed);
}

void BufferCycle::setKeeperMode(KeeperMode mode) {
    keeper_.stop();
    keeper_.setMode(mode);
    if (streaming_) keeper_.start(cyclePeriodNs_.load(std::memory_order_relaxed));
}

void BufferCycle::publishLockReport() {
    const MemoryLockReport& report = memoryLock_.report();
    lockWanted_.store(report.wantedBytes, std::memory_order_relaxed);
    lockLocked_.store(report.lockedBytes, std::memory_order_relaxed);
    lockError_.store(report.error, std::memory_order_relaxed);
}

void BufferCycle::lockCycleMemory() {
    memoryLock_.unlock();
    SharedRegion* r = region_;
    if (r == nullptr) return;
    memoryLock_.add(Signal::stateWord(replySignal_.handle()), sizeof(uint32_t));
    for (int32_t i = 0; i < kMaxClients; ++i)
        memoryLock_.add(Signal::stateWord(clients_.processRequestEvent(i)), sizeof(uint32_t));
    memoryLock_.add(&r->header, sizeof r->header);
    for (const ClientSlot& slot : r->slots) memoryLock_.add(&slot, offsetof(ClientSlot, outputSamples));
    const int32_t frames = layout_.bufferFrames;
    const size_t bytes = sizeof(float) * static_cast<size_t>(frames);
    const int32_t outputs = layout_.createdOutputCount.load(std::memory_order_relaxed);
    memoryLock_.add(mixBuffer_.get(), bytes * static_cast<size_t>(outputs));
    memoryLock_.add(spareMixBuffer_.get(), bytes * static_cast<size_t>(outputs));
    const int32_t inputs = layout_.createdInputCount.load(std::memory_order_relaxed);
    for (int32_t half = 0; half < 2; ++half)
        for (int32_t i = 0; i < inputs; ++i)
            memoryLock_.add(inputSamplesOf(*r, half, layout_.createdInputs[i]), bytes);
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        for (int32_t half = 0; half < 2; ++half)
            for (int32_t a = 0; a < outputs; ++a)
                memoryLock_.add(outputSamplesOf(slot, half, layout_.createdOutputs[a]), bytes);
    }
    const MemoryLockReport report = memoryLock_.lock();
    publishLockReport();
    // Said once: every start would repeat it.
    if (report.complete() || memoryShortfallLogged_) return;
    memoryShortfallLogged_ = true;
    char line[256];
    std::snprintf(line, sizeof line,
                  "The cycle's memory is locked in RAM only in part (%zu of %zu KiB: %s); "
                  "raise RLIMIT_MEMLOCK for the rest.",
                  report.lockedBytes / 1024, report.wantedBytes / 1024, std::strerror(report.error));
    logMessage(line);
}

void BufferCycle::setCyclePeriod(double rate) {
    // The server's own rate: the region's copy is the clients' to scribble on.
    if (!std::isfinite(rate) || rate < 1000.0 || rate > 1.0e6) rate = 48000.0;
    const auto period = static_cast<int64_t>(std::max(layout_.bufferFrames, 1) * 1.0e9 / rate);
    cyclePeriodNs_.store(period, std::memory_order_relaxed);
    cycleBudgetNs_.store(static_cast<int64_t>(period * kCycleDeadlineShare),
                         std::memory_order_relaxed);
    keeper_.setPeriod(period);
}

TimeInfoRecord* BufferCycle::bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag) {
    SharedRegion* r = region_;
    if (r == nullptr) return time;
    const BusyScope busy(busy_);
    if (!streaming_) return time;
    const Clock::time_point began = Clock::now();
    const int32_t half = index & 1;
    publishTimeInfo(*r, time, half, switchFlag);
    if (time != nullptr && counting())
        accounting_.switchStamped(static_cast<int64_t>(wideToUint64(time->systemTime)),
                                  cyclePeriodNs_.load(std::memory_order_relaxed));

    // Time-critical from the run's first cycle on; quiesce gives the driver's thread its own
    // scheduling back.
    timeCritical_.hold();
    const int32_t inputs = layout_.createdInputCount.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < inputs; ++i) convertInput(i, half);

    const CycleState previous = cycle_.load();
    const CycleState cycle = beginCycle(*r, half, began);
    awaitPreviousHandOver(previous);
    // A cycle with nobody to wait for is silence, handed over at once: the device would
    // otherwise play the half as it was left, two cycles ago or in an earlier run.
    if (cycle.complete()) finishCycle(accumulators(cycle.set()), half, cycle.number());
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

CycleState BufferCycle::beginCycle(SharedRegion& r, int32_t half, Clock::time_point began) {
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
    // A late slot whose reply to the previous cycle lies there now answered within its
    // period: it is waited for again. Any reply still lying in a slot answers an earlier
    // cycle: counted against this one, it would mix the buffer that its client is about to
    // rewrite for this cycle.
    const uint32_t wasLate = lateSlots_.load(std::memory_order_acquire);
    for (uint32_t bits = woken; bits != 0; bits &= bits - 1) {
        const int32_t i = std::countr_zero(bits);
        if (sharedExchange(r.slots[i].outputReady, 0) == 0) continue;
        if (counting()) accounting_.replyLate(i, nsOf(Clock::now()));
        if ((wasLate & (1u << i)) != 0) markInTime(i);
    }
    cycleDeadlineNs_.store(nsOf(began) + cycleBudgetNs_.load(std::memory_order_relaxed),
                           std::memory_order_relaxed);
    const uint32_t late = lateSlots_.load(std::memory_order_acquire);
    // Published after the set was made new; the collector's own bits stay as they are.
    CycleState cycle;
    cycle_.apply([&](CycleState c) {
        cycle = c.began(woken, late, mixing);
        return std::optional<CycleState>(cycle);
    });
    // The keeper orders cycles, so it gets a count that does not wrap.
    const uint64_t serial = ++cyclesBegun_;
    cycleSerial_[cycle.set()].store(serial, std::memory_order_relaxed);
    keeper_.cycleBegan(serial);
    if (cycle.complete()) keeper_.cycleDone(serial);
    outstandingReplies_.store(std::popcount(cycle.waitedFor()), std::memory_order_relaxed);
    if (counting())
        accounting_.cycleBegan(cycle.set(), nsOf(began), nsOf(Clock::now()), woken, mixing);
    for (uint32_t bits = woken; bits != 0; bits &= bits - 1)
        Signal::signal(clients_.processRequestEvent(std::countr_zero(bits)));
    return cycle;
}

void BufferCycle::awaitPreviousHandOver(CycleState previous) {
    // The hand-over is a conversion and a call away; the sleep lets a collector that this
    // thread's priority keeps off the processor finish. The wait is bounded: a device whose
    // notice returns only after this call has would otherwise hang both.
    if (!previous.handingOver()) return;
    const auto giveUp = Clock::now() + kHandOverWait;
    for (int spins = 0; cycle_.load().handingOver(); ++spins) {
        if (spins < 64) continue;
        if (Clock::now() >= giveUp) break;
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
}

void BufferCycle::collectUntilDeadline(CycleState cycle, Clock::time_point deadline) {
    const uint32_t number = cycle.number();
    for (;;) {
        const CycleState now = cycle_.load();
        if (now.number() != number || now.handedOver() || now.complete() || !streaming_) break;
        if (!replySignal_.signalAndWaitUntil(deadline)) break;
        collectClientOutput();
    }
    // Past the deadline (a client that does not answer, or the driver stopping): the device
    // plays this half when the switch returns, so it gets what came, silence for the rest.
    // Nothing else collects in this mode.
    giveUpCycle(number);
    keeper_.cycleDone(cycleSerial_[number & 1].load(std::memory_order_relaxed));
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
        if (sharedExchange(slot.outputReady, 0) != 0) takeReply(i, number, &slot);
    }
    // A client whose process has ended, or whose slot was freed (detached, dropped) after
    // it was woken, never replies to this cycle: it adds silence.
    const CycleState state = cycle_.load();
    const uint32_t awaited = state.awaited();
    uint32_t gone = clients_.lostSlots() & awaited;
    for (uint32_t bits = awaited & ~gone; bits != 0; bits &= bits - 1)
        if (sharedLoad(r->slots[std::countr_zero(bits)].inUse) == 0) gone |= bits & (~bits + 1);
    for (uint32_t bits = gone; bits != 0; bits &= bits - 1)
        takeReply(std::countr_zero(bits), state.number(), nullptr);
}

void BufferCycle::takeReply(int32_t index, uint32_t number, ClientSlot* slot) {
    // One reply per awaited slot and cycle; a late or repeated reply is dropped.
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.tookReply(index, number); });
    if (!before) {
        if (slot != nullptr && counting()) accounting_.replyLate(index, nsOf(Clock::now()));
        // Too late for the mix, but a late slot that answers its own cycle before the
        // deadline is in time again.
        if (slot != nullptr && (lateSlots_.load(std::memory_order_acquire) & (1u << index)) != 0 &&
            cycle_.load().number() == number &&
            Clock::now() < atNs(cycleDeadlineNs_.load(std::memory_order_relaxed)))
            markInTime(index);
        return;
    }
    const Collection collection(cycle_);
    const CycleState after = *before->tookReply(index, number);
    const int set = before->set();
    float* accumulatorSet = accumulators(set);
    const int32_t half = cycleHalf_[set].load(std::memory_order_relaxed);
    if (slot != nullptr) {
        markInTime(index);
        const int64_t takenNs = counting() ? nsOf(Clock::now()) : 0;
        if (takenNs != 0) accounting_.replyTaken(index, set, takenNs);
        const int32_t n = layout_.bufferFrames;
        const int32_t outputs = layout_.createdOutputCount.load(std::memory_order_relaxed);
        uint64_t written[kMaxChannels / 64];
        for (int w = 0; w < kMaxChannels / 64; ++w)
            written[w] = written_[set][w].load(std::memory_order_relaxed);
        for (int32_t a = 0; a < outputs; ++a) {
            const int32_t channel = layout_.createdOutputs[a];
            if (sharedLoad(slot->outputWanted[channel], std::memory_order_relaxed) == 0) continue;
            float* sum = accumulatorSet + static_cast<size_t>(a) * n;
            const float* samples = outputSamplesOf(*slot, half, channel);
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
        if (takenNs != 0) accounting_.replyMixed(set, nsOf(Clock::now()) - takenNs);
    }
    outstandingReplies_.store(std::popcount(after.waitedFor()), std::memory_order_relaxed);
    if (after.complete()) finishCycle(accumulatorSet, half, number);
}

void BufferCycle::giveUpCycle(uint32_t number) {
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.gaveUp(number); });
    if (!before) return;
    const Collection collection(cycle_);
    countMisses(before->waitedFor());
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
    if (Clock::now() < atNs(cycleDeadlineNs_.load(std::memory_order_relaxed))) return;
    const BusyScope busy(busy_);
    if (!streaming_) return;
    giveUpCycle(state.number());
}

void BufferCycle::finishCycle(float* accumulatorSet, int32_t half, uint32_t number,
                              uint32_t missing) {
    // Too late once the driver has begun the next cycle: it has taken the half back, and a
    // notice now would be taken for that next cycle's.
    const std::optional<CycleState> before =
        cycle_.apply([&](CycleState c) { return c.handOverBegan(number); });
    if (!before) {
        if (counting()) accounting_.handOverLost(static_cast<int>(number & 1));
        return;
    }
    // Late slots the cycle did not wait for go without too when their reply has not come.
    if (counting())
        accounting_.handedOver(before->set(), missing | before->awaited(), nsOf(Clock::now()));
    const int32_t outputs = layout_.createdOutputCount.load(std::memory_order_relaxed);
    const int set = static_cast<int>(number & 1);
    for (int32_t a = 0; a < outputs; ++a) {
        // Silence where no reply came.
        if ((written_[set][a >> 6].load(std::memory_order_relaxed) & (uint64_t{1} << (a & 63))) == 0)
            std::fill_n(accumulatorSet + static_cast<size_t>(a) * layout_.bufferFrames,
                        layout_.bufferFrames, 0.0f);
        convertOutputFrom(accumulatorSet, a, half);
    }
    ZAVOOutputReady();
    if (counting()) accounting_.outputAnnounced(set, nsOf(Clock::now()));
    cycle_.endHandOver();
    keeper_.cycleDone(cycleSerial_[number & 1].load(std::memory_order_relaxed));
}

void BufferCycle::countMisses(uint32_t slots) {
    for (uint32_t bits = slots; bits != 0; bits &= bits - 1) {
        const int32_t i = std::countr_zero(bits);
        const uint8_t missed = missedInRow_[i].load(std::memory_order_relaxed);
        if (missed >= kLateAfterMisses) continue;
        missedInRow_[i].store(static_cast<uint8_t>(missed + 1), std::memory_order_relaxed);
        if (missed + 1 == kLateAfterMisses) {
            lateSlots_.fetch_or(1u << i, std::memory_order_acq_rel);
            lateEpisodes_[i].fetch_add(1, std::memory_order_release);
        }
    }
}

void BufferCycle::markInTime(int32_t index) {
    missedInRow_[index].store(0, std::memory_order_relaxed);
    if ((lateSlots_.load(std::memory_order_relaxed) & (1u << index)) != 0)
        lateSlots_.fetch_and(~(1u << index), std::memory_order_acq_rel);
}

void BufferCycle::convertInput(int32_t i, int32_t half) {
    const int32_t channel = layout_.createdInputs[i];
    ChannelFormat& format = layout_.inputFormats[channel];
    void* source = format.buffers[half];
    if (source == nullptr || format.width == 0 || region_ == nullptr) return;
    convertToFloat(format, source, inputSamplesOf(*region_, half, channel), layout_.bufferFrames);
}

void BufferCycle::convertOutputFrom(float* accumulatorSet, int32_t a, int32_t half) {
    const int32_t channel = layout_.createdOutputs[a];
    const ChannelFormat& format = layout_.outputFormats[channel];
    void* target = format.buffers[half];
    if (target == nullptr || format.width == 0) return;
    convertFromFloat(format, accumulatorSet + static_cast<size_t>(a) * layout_.bufferFrames,
                     target, layout_.bufferFrames);
}

}  // namespace zavo
