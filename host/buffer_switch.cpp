// One buffer cycle: the driver's input to float for every client, the started clients woken,
// their output summed per driver channel and handed back in the driver's format.
// Runs on the driver's thread (and collectClientOutput on the process-reply thread too).
// Allocates nothing, takes no lock, logs nothing.

#include <algorithm>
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
    std::fill_n(mixBuffer,
                static_cast<size_t>(createdOutputCount.load(std::memory_order_relaxed)) *
                    bufferFrames_,
                0.0f);

    int32_t started = 0;
    for (ClientSlot& slot : r->slots)
        if (sharedLoad(slot.inUse) != 0 && sharedLoad(slot.started) != 0) ++started;
    currentHalf_.store(half, std::memory_order_relaxed);
    outstandingReplies.store(started, std::memory_order_release);
    for (ClientSlot& slot : r->slots)
        if (sharedLoad(slot.inUse) != 0 && sharedLoad(slot.started) != 0)
            Signal::signal(sharedLoad(slot.processRequestEvent));

    if (!replyThreadCollects_.load(std::memory_order_relaxed)) {
        while (outstandingReplies.load(std::memory_order_acquire) > 0 && driverRunning) {
            if (!processReplySignal.signalAndWait(500)) break;
            collectClientOutput();
        }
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
        sharedStore(slot.outputReady, 0);
        mixClient(slot);
    }
}

void ZavoServer::mixClient(ClientSlot& slot) {
    // Take one reply off the count unless the cycle is complete: a late reply is dropped.
    int32_t outstanding = outstandingReplies.load(std::memory_order_acquire);
    do {
        if (outstanding <= 0) return;
    } while (!outstandingReplies.compare_exchange_weak(outstanding, outstanding - 1,
                                                       std::memory_order_acq_rel));
    const int32_t remaining = outstanding - 1;
    const int32_t half = currentHalf_.load(std::memory_order_relaxed);
    const int32_t n = bufferFrames_;
    const int32_t outputs = createdOutputCount.load(std::memory_order_relaxed);
    for (int32_t a = 0; a < outputs; ++a) {
        const int32_t channel = createdOutputs[a];
        if (sharedLoad(slot.outputWanted[channel], std::memory_order_relaxed) != 0) {
            mixSamples(mixBuffer + static_cast<size_t>(a) * n, outputSamplesOf(slot, half, channel),
                       n);
        }
        if (remaining == 0) convertOutput(a, half);
    }
    if (remaining == 0) ZAVOOutputReady();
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
    const int32_t channel = createdOutputs[a];
    const ChannelFormat& format = outputFormats[channel];
    void* target = format.buffers[half];
    if (target == nullptr || format.width == 0) return;
    convertFromFloat(format, mixBuffer + static_cast<size_t>(a) * bufferFrames_, target,
                     bufferFrames_);
}

}  // namespace zavo
