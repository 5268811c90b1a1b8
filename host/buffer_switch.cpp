// One buffer cycle: the driver's input to float for every client, the started clients woken,
// their output summed per driver channel and handed back in the driver's format.
// Runs on the driver's thread (and collectClientOutput on the process-reply thread too).
// Allocates nothing, takes no lock, logs nothing.

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <thread>

#include "drivers/call_layer.h"
#include "host/channel_format.h"
#include "platform/thread_priority.h"
#include "server/zavo_server.h"

namespace zavo {

namespace {

// Marks a cycle or collection as under way for its scope (see ZavoServer::quiesceCycle).
class BusyScope {
public:
    explicit BusyScope(std::atomic<int32_t>& busy) : busy_(busy) { busy_.fetch_add(1); }
    ~BusyScope() { busy_.fetch_sub(1); }

private:
    std::atomic<int32_t>& busy_;
};

}  // namespace

void ZavoServer::quiesceCycle() {
    driverRunning = false;
    processReplySignal.signal();  // a buffer switch waiting for replies wakes and sees it
    while (busy_.load() != 0) std::this_thread::yield();
    keeper_.stop();
}

TimeInfoRecord* ZavoServer::bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag) {
    SharedRegion* r = region();
    if (r == nullptr) return time;
    const BusyScope busy(busy_);
    if (!driverLoaded || !driverRunning) return time;
    RegionHeader& h = r->header;
    const int32_t half = index & 1;
    if (time != nullptr) std::memcpy(&h.timeInfo, time, sizeof(TimeInfoRecord));
    sharedStore(h.bufferIndex, half);
    sharedStore(h.switchFlag, switchFlag);

    // Time-critical for the cycle; the driver's thread gets its own scheduling back after.
    const ScopedThreadPriority timeCritical(kPriorityTimeCritical);

    const int32_t inputs = createdInputCount.load(std::memory_order_relaxed);
    for (int32_t i = 0; i < inputs; ++i) convertInput(i, half);

    // This cycle's accumulator set, unless a collection two cycles late still mixes into
    // it: then nothing is mixed this cycle rather than the set being cleared under it.
    uint64_t state = cycleState_.load(std::memory_order_acquire);
    const uint64_t cycle = (state >> 32) + 1;
    const int set = static_cast<int>(cycle & 1);
    const bool mixing = (state & kCollecting) == 0 || ((state & kCollectingSet) != 0) != (set != 0);
    if (mixing) {
        std::fill_n(
            accumulators(set),
            static_cast<size_t>(createdOutputCount.load(std::memory_order_relaxed)) * bufferFrames_,
            0.0f);
        cycleHalf_[set].store(half, std::memory_order_relaxed);
    }

    // A slot whose client process has ended is neither woken nor awaited, even before the
    // request loop has freed it.
    const uint32_t lost = lostSlots_.load(std::memory_order_acquire);
    uint32_t woken = 0;
    for (int32_t i = 0; i < kMaxClients; ++i) {
        const ClientSlot& slot = r->slots[i];
        if ((lost & (1u << i)) == 0 && sharedLoad(slot.inUse) != 0 && sharedLoad(slot.started) != 0)
            woken |= 1u << i;
    }
    // A reply still lying in a slot answers an earlier cycle: counted against this one, it
    // would mix the buffer that its client is about to rewrite for this cycle.
    for (uint32_t bits = woken; bits != 0; bits &= bits - 1)
        sharedStore(r->slots[std::countr_zero(bits)].outputReady, 0);
    const uint64_t awaited = mixing ? woken : 0;
    keeper_.cycleBegan(cycle);
    if (awaited == 0) keeper_.cycleDone(cycle);
    outstandingReplies.store(std::popcount(static_cast<uint32_t>(awaited)),
                             std::memory_order_relaxed);
    // Published after the clearing; the collector's own bits stay as they are.
    while (!cycleState_.compare_exchange_weak(
        state, (cycle << 32) | (state & (kCollecting | kCollectingSet | kHandingOver)) | awaited,
        std::memory_order_acq_rel, std::memory_order_acquire)) {
    }
    for (uint32_t bits = woken; bits != 0; bits &= bits - 1)
        Signal::signal(slotEvents_[std::countr_zero(bits)][2].load(std::memory_order_acquire));
    // The previous cycle's output was still being handed over when this cycle began: the
    // driver must not see its notice after this call returns, as it would take it for this
    // cycle's. The hand-over is a conversion and a call away; the sleep lets a collector
    // that this thread's priority keeps off the processor finish. The wait is bounded: a
    // device whose notice returns only after this call has would otherwise hang both.
    if ((state & kHandingOver) != 0) {
        const auto giveUp = std::chrono::steady_clock::now() + kHandOverWait;
        for (int spins = 0; (cycleState_.load(std::memory_order_acquire) & kHandingOver) != 0;
             ++spins) {
            if (spins < 64) continue;
            if (std::chrono::steady_clock::now() >= giveUp) break;
            std::this_thread::sleep_for(std::chrono::microseconds(20));
        }
    }

    // A cycle with nobody to wait for is silence, handed over at once: the device would
    // otherwise play the half as it was left, two cycles ago or in an earlier run.
    if (awaited == 0 && mixing) finishCycle(accumulators(set), half, cycle);

    if (!replyThreadCollects_.load(std::memory_order_relaxed)) {
        while ((cycleState_.load(std::memory_order_acquire) & kAwaitedMask) != 0 && driverRunning) {
            if (!processReplySignal.signalAndWait(500)) break;
            collectClientOutput();
        }
        // Given up on (a client that does not answer, or the driver stopping): the device
        // plays this half when the switch returns, so it gets what came, silence for the
        // rest. Nothing else collects in this mode.
        if (mixing && (cycleState_.load(std::memory_order_acquire) & kAwaitedMask) != 0)
            finishCycle(accumulators(set), half, cycle);
        keeper_.cycleDone(cycle);
    }
    return time;
}

void ZavoServer::collectClientOutput() {
    SharedRegion* r = region();
    if (r == nullptr) return;
    const BusyScope busy(busy_);
    if (!driverLoaded || !driverRunning) return;
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0 || sharedLoad(slot.outputReady) == 0) continue;
        // The cycle is read before the reply is taken: a reply taken while one cycle runs is
        // never counted against the next.
        const uint64_t cycle = cycleState_.load(std::memory_order_acquire) >> 32;
        if (sharedExchange(slot.outputReady, 0) != 0) mixClient(slot, cycle);
    }
    // A client whose process has ended, or whose slot was freed (detached, dropped) after
    // it was woken, never replies to this cycle: it adds silence.
    const uint64_t state = cycleState_.load(std::memory_order_acquire);
    const auto awaited = static_cast<uint32_t>(state & kAwaitedMask);
    uint32_t gone = lostSlots_.load(std::memory_order_acquire) & awaited;
    for (uint32_t bits = awaited & ~gone; bits != 0; bits &= bits - 1)
        if (sharedLoad(r->slots[std::countr_zero(bits)].inUse) == 0) gone |= bits & (~bits + 1);
    for (uint32_t bits = gone; bits != 0; bits &= bits - 1) {
        int set = 0;
        const uint64_t cycle = state >> 32;
        const int32_t remaining = takeReply(std::countr_zero(bits), cycle, set);
        if (remaining == 0)
            finishCycle(accumulators(set), cycleHalf_[set].load(std::memory_order_relaxed), cycle);
        if (remaining >= 0) endCollection();
    }
}

int32_t ZavoServer::takeReply(int32_t index, uint64_t cycle, int& set) {
    const uint64_t bit = uint64_t{1} << index;
    uint64_t state = cycleState_.load(std::memory_order_acquire);
    uint64_t next;
    do {
        if ((state & bit) == 0 || (state >> 32) != cycle) return -1;
        const uint64_t cycleSet = ((state >> 32) & 1) != 0 ? kCollectingSet : 0;
        next = ((state & ~bit) & ~kCollectingSet) | kCollecting | cycleSet;
    } while (!cycleState_.compare_exchange_weak(state, next, std::memory_order_acq_rel,
                                                std::memory_order_acquire));
    set = (next & kCollectingSet) != 0 ? 1 : 0;
    const int32_t remaining = std::popcount(static_cast<uint32_t>(next & kAwaitedMask));
    outstandingReplies.store(remaining, std::memory_order_relaxed);
    return remaining;
}

bool ZavoServer::beginHandOver(uint64_t cycle) {
    uint64_t state = cycleState_.load(std::memory_order_acquire);
    do {
        if ((state >> 32) != cycle) return false;
    } while (!cycleState_.compare_exchange_weak(
        state, state | kHandingOver, std::memory_order_acq_rel, std::memory_order_acquire));
    return true;
}

void ZavoServer::finishCycle(float* accumulatorSet, int32_t half, uint64_t cycle) {
    // Too late once the driver has begun the next cycle: it has taken the half back, and a
    // notice now would be taken for that next cycle's.
    if (!beginHandOver(cycle)) return;
    const int32_t outputs = createdOutputCount.load(std::memory_order_relaxed);
    for (int32_t a = 0; a < outputs; ++a) convertOutputFrom(accumulatorSet, a, half);
    ZAVOOutputReady();
    cycleState_.fetch_and(~kHandingOver, std::memory_order_release);
    keeper_.cycleDone(cycle);
}

void ZavoServer::mixClient(ClientSlot& slot, uint64_t cycle) {
    // One reply per awaited slot and cycle; a late or repeated reply is dropped.
    int set = 0;
    const int32_t remaining = takeReply(slotIndexOf(slot), cycle, set);
    if (remaining < 0) return;
    float* accumulatorSet = accumulators(set);
    const int32_t half = cycleHalf_[set].load(std::memory_order_relaxed);
    const int32_t n = bufferFrames_;
    const int32_t outputs = createdOutputCount.load(std::memory_order_relaxed);
    for (int32_t a = 0; a < outputs; ++a) {
        const int32_t channel = createdOutputs[a];
        if (sharedLoad(slot.outputWanted[channel], std::memory_order_relaxed) != 0) {
            mixSamples(accumulatorSet + static_cast<size_t>(a) * n,
                       outputSamplesOf(slot, half, channel), n);
        }
    }
    if (remaining == 0) finishCycle(accumulatorSet, half, cycle);
    endCollection();
}

void ZavoServer::convertInput(int32_t i, int32_t half) {
    const int32_t channel = createdInputs[i];
    ChannelFormat& format = inputFormats[channel];
    void* source = format.buffers[half];
    if (source == nullptr || format.width == 0) return;
    SharedRegion* r = region();
    convertToFloat(format, source, inputSamplesOf(*r, half, channel), bufferFrames_);
}

void ZavoServer::convertOutput(int32_t a, int32_t half) {
    convertOutputFrom(mixBuffer, a, half);
}

void ZavoServer::convertOutputFrom(float* accumulatorSet, int32_t a, int32_t half) {
    const int32_t channel = createdOutputs[a];
    const ChannelFormat& format = outputFormats[channel];
    void* target = format.buffers[half];
    if (target == nullptr || format.width == 0) return;
    convertFromFloat(format, accumulatorSet + static_cast<size_t>(a) * bufferFrames_, target,
                     bufferFrames_);
}

}  // namespace zavo
