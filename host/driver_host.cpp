// The life of the one loaded driver: open, buffers, start, stop, rate, extension calls and
// close, with every fact a client needs published in the region's header.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivers/call_layer.h"
#include "host/buffer_cycle.h"
#include "host/driver_host.h"
#include "platform/log.h"
#include "protocol/protocol.h"

namespace zavo {

namespace {

// Copies at most `limit` characters of `text` into a field of a shared record, terminated.
void copyText(char* field, const char* text, size_t limit) {
    size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    std::memcpy(field, text, n);
    field[n] = 0;
}

int32_t clampCount(int32_t reported, int32_t capacity) {
    return std::clamp(reported, int32_t{0}, capacity);
}

}  // namespace

// The entry points' way to this host and its cycle (defined beside them).
void setCallbackTarget(DriverHost* host, BufferCycle* cycle);

DriverHost::DriverHost(const char* name, uint32_t systemHandle, SharedRegion* region,
                       BufferCycle& cycle, DriverListener& listener)
    : region_(region), cycle_(cycle), listener_(listener), systemHandle_(systemHandle) {
    if (name != nullptr) copyText(driverName_, name, 254);
    setCallbackTarget(this, &cycle_);
}

DriverHost::~DriverHost() { shutDown(); }

void DriverHost::shutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    if (cycle_.streaming()) {
        cycle_.quiesce();
        ZAVOStop();
    }
    // After the driver has stopped: no collection is under way any more.
    cycle_.collectOnReplyThread(false);
    setCallbackTarget(nullptr, nullptr);
    if (buffersCreated_) {
        ZAVODisposeBuffers();
        buffersCreated_ = false;
    }
    if (loaded_) {
        ZAVOExit();
        loaded_ = false;
    }
}

bool DriverHost::running() const { return cycle_.streaming(); }

int32_t DriverHost::slotsInUse() const {
    return region_ != nullptr ? countSlotsInUse(*region_) : 0;
}

void DriverHost::describeSampleType(ChannelFormat& format, int32_t type) {
    describeFormat(format, type);
}

bool DriverHost::openDriver() {
    if (loaded_) return true;
    char name[256];
    {
        std::lock_guard<std::mutex> lock(nameMutex_);
        std::memcpy(name, driverName_, sizeof name);
    }
    if (name[0] == 0) {
        // The refused client passes this on to its user: what is missing and where to set it.
        if (SharedRegion* r = region_)
            copyText(r->header.driverMessage,
                     "No ZAVO driver chosen: choose one in the ZAVO Server window's driver menu "
                     "or set driver/driverName in its settings.",
                     127);
        logMessage("Please select a target ZAVO driver!");
        return false;
    }
    SharedRegion* r = region_;
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    RegionHeader& h = r->header;
    copyText(h.driverName, name, 127);
    copyText(h.driverMessage, "ZAVO Driver load failure!", 127);

    if (!ZAVOLoad(name)) {
        logMessage("*** ERROR: ZAVO Driver could not be loaded!");
        return false;
    }
    copyText(h.driverMessage, "ZAVO Driver open fails!", 127);

    DriverInfo info{};
    info.systemHandle = systemHandle_;
    if (ZAVOInit(&info) != 0) {
        logMessage("*** ERROR: ZAVO Driver fails to be initialized, returned message:");
        info.errorMessage[sizeof info.errorMessage - 1] = 0;  // the driver may not terminate it
        copyText(h.driverMessage, info.errorMessage, 123);
        logMessage(h.driverMessage);
        return false;
    }
    logMessage("ZAVO Driver initialized successfully:");
    logMessage(name);
    loaded_ = true;
    closed_ = false;

    sharedStore(h.outputReadySupported, 0);
    if (ZAVOOutputReady() == 0) {
        logMessage("ZAVO Driver supports lower latency handling.");
        sharedStore(h.outputReadySupported, 1);
        cycle_.collectOnReplyThread(true);
    } else {
        cycle_.collectOnReplyThread(false);
    }
    ChannelLayout& layout = cycle_.layout();

    int32_t inputs = 0;
    int32_t outputs = 0;
    ZAVOGetChannels(&inputs, &outputs);
    inputChannels_ = clampCount(inputs, kMaxChannels);
    outputChannels_ = clampCount(outputs, kMaxChannels);
    if (inputChannels_ != inputs || outputChannels_ != outputs) {
        char line[255];
        std::snprintf(line, sizeof line,
                      "ZAVO Driver reports %d inputs and %d outputs; using %d and %d.", inputs,
                      outputs, inputChannels_, outputChannels_);
        logMessage(line);
    }
    sharedStore(h.inputChannelCount, inputChannels_);
    sharedStore(h.outputChannelCount, outputChannels_);

    layout.inputFormats.reset(new ChannelFormat[std::max(inputChannels_, 1)]());
    layout.outputFormats.reset(new ChannelFormat[std::max(outputChannels_, 1)]());

    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ZAVOGetBufferSize(&minimum, &maximum, &preferred, &granularity);
    layout.bufferFrames = std::clamp(preferred, int32_t{0}, int32_t{kMaxFrames});
    if (layout.bufferFrames != preferred) {
        char line[255];
        std::snprintf(line, sizeof line,
                      "ZAVO Driver prefers a buffer size of %d frames; using %d.", preferred,
                      layout.bufferFrames);
        logMessage(line);
    }
    sharedStore(h.bufferSize, layout.bufferFrames);

    refreshDriverInfo();
    copyText(h.driverMessage, "ZAVO Driver opened.", 127);
    sharedStore(h.driverLoaded, 1);
    return true;
}

void DriverHost::refreshDriverInfo() {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    RegionHeader& h = r->header;

    int32_t inputLatency = 0, outputLatency = 0;
    ZAVOGetLatencies(&inputLatency, &outputLatency);
    sharedStore(h.inputLatency, inputLatency);
    sharedStore(h.outputLatency, outputLatency);

    double rate = 48000.0;
    ZAVOGetSampleRate(&rate);
    sharedStore(h.sampleRate, rate);
    cycle_.setCyclePeriod(rate);

    ClockSourceRecord* sources = clockSources_;
    int32_t count = kMaxClockSources;
    ZAVOGetClockSources(sources, &count);
    const int32_t used = clampCount(count, kMaxClockSources);
    if (used != count) {
        char line[255];
        std::snprintf(line, sizeof line, "ZAVO Driver reports %d clock sources; using %d.",
                      count, used);
        logMessage(line);
    }
    sharedStore(h.clockSourceCount, used);
    std::memcpy(h.clockSources, sources, sizeof(ClockSourceRecord) * used);

    for (int32_t i = 0; i < inputChannels_; ++i) {
        ChannelInfoRecord record{};
        record.channel = i;
        record.isInput = 1;
        ZAVOGetChannelInfo(&record);
        h.inputChannels[i] = record;
        describeSampleType(cycle_.layout().inputFormats[i], record.sampleType);
    }
    for (int32_t i = 0; i < outputChannels_; ++i) {
        ChannelInfoRecord record{};
        record.channel = i;
        record.isInput = 0;
        ZAVOGetChannelInfo(&record);
        h.outputChannels[i] = record;
        describeSampleType(cycle_.layout().outputFormats[i], record.sampleType);
    }
}

void DriverHost::closeDriver() {
    if (!loaded_) return;
    if (slotsInUse() > 0) return;
    cycle_.collectOnReplyThread(false);
    loaded_ = false;
    SharedRegion* r = region_;
    if (cycle_.streaming()) {
        cycle_.quiesce();
        ZAVOStop();
        if (r != nullptr) sharedStore(r->header.driverRunning, 0);
    }
    if (buffersCreated_) {
        ZAVODisposeBuffers();
        buffersCreated_ = false;
    }
    ZAVOExit();
    closed_ = true;
    if (r != nullptr) sharedStore(r->header.driverLoaded, 0);
    logMessage("ZAVO driver closed.");
}

bool DriverHost::startDriver() {
    if (!loaded_ || !buffersCreated_) return false;
    if (cycle_.streaming()) return true;
    const bool started = ZAVOStart() == 0;
    if (started) cycle_.resume();
    if (SharedRegion* r = region_) sharedStore(r->header.driverRunning, started ? 1 : 0);
    logMessage(started ? "ZAVO Driver started."
                       : "*** ERROR: ZAVO Driver fails to start (ZAVOStart() fails)!");
    return started;
}

bool DriverHost::stopDriver() {
    if (!loaded_) return false;
    if (!cycle_.streaming()) return true;
    SharedRegion* r = region_;
    if (r != nullptr) {
        for (ClientSlot& slot : r->slots)
            if (sharedLoad(slot.inUse) != 0 && sharedLoad(slot.started) != 0) return true;
        sharedStore(r->header.driverRunning, 0);
    }
    cycle_.quiesce();
    logMessage("ZAVO Driver stopped.");
    return ZAVOStop() == 0;
}

bool DriverHost::createDriverBuffers() {
    if (!loaded_) return false;
    const bool wasRunning = cycle_.streaming();
    if (wasRunning) {
        cycle_.quiesce();
        ZAVOStop();
    }
    if (buffersCreated_) {
        ZAVODisposeBuffers();
        buffersCreated_ = false;
    }
    SharedRegion* r = region_;
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    RegionHeader& h = r->header;
    sharedStore(h.driverRunning, 0);
    if (inputChannels_ == 0 && outputChannels_ == 0) return true;

    ChannelLayout& layout = cycle_.layout();
    layout.createdInputCount = 0;
    layout.createdOutputCount = 0;
    std::vector<BufferInfo> requests;
    requests.reserve(static_cast<size_t>(inputChannels_ + outputChannels_));
    std::memset(h.inputChannels, 0, sizeof h.inputChannels);
    std::memset(h.outputChannels, 0, sizeof h.outputChannels);

    // Each channel is requested once, at the first slot that wants it. The marks are kept
    // here as well as in the region, since a client could rewrite the region's copy.
    bool inputRequested[kMaxChannels] = {};
    bool outputRequested[kMaxChannels] = {};
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        for (int32_t j = 0; j < inputChannels_; ++j) {
            h.inputChannels[j].channel = j;
            h.inputChannels[j].isInput = 1;
            if (sharedLoad(slot.inputWanted[j]) != 0 && !inputRequested[j]) {
                requests.push_back(BufferInfo{1, j, {nullptr, nullptr}});
                inputRequested[j] = true;
                h.inputChannels[j].isActive = 1;
                ++layout.createdInputCount;
            }
        }
        for (int32_t j = 0; j < outputChannels_; ++j) {
            h.outputChannels[j].channel = j;
            h.outputChannels[j].isInput = 0;
            if (sharedLoad(slot.outputWanted[j]) != 0 && !outputRequested[j]) {
                requests.push_back(BufferInfo{0, j, {nullptr, nullptr}});
                outputRequested[j] = true;
                h.outputChannels[j].isActive = 1;
                ++layout.createdOutputCount;
            }
        }
    }

    // The driver fills the addresses; the channel of each request is taken from this copy,
    // not from what the driver leaves in the list.
    const std::vector<BufferInfo> asked = requests;
    if (ZAVOCreateBuffers(requests.data(), static_cast<int32_t>(requests.size()),
                          layout.bufferFrames, &driverCallbacks) != 0) {
        layout.createdInputCount = 0;
        layout.createdOutputCount = 0;
        logMessage("*** ERROR: ZAVOCreateBuffers fails!");
        return false;
    }
    buffersCreated_ = true;
    for (int32_t i = 0; i < inputChannels_; ++i)
        layout.inputFormats[i].buffers[0] = layout.inputFormats[i].buffers[1] = nullptr;
    for (int32_t i = 0; i < outputChannels_; ++i)
        layout.outputFormats[i].buffers[0] = layout.outputFormats[i].buffers[1] = nullptr;
    int32_t in = 0;
    int32_t out = 0;
    for (size_t k = 0; k < asked.size(); ++k) {
        const int32_t channel = asked[k].channel;
        ChannelFormat& format =
            asked[k].isInput ? layout.inputFormats[channel] : layout.outputFormats[channel];
        format.buffers[0] = requests[k].buffers[0];
        format.buffers[1] = requests[k].buffers[1];
        if (asked[k].isInput)
            layout.createdInputs[in++] = static_cast<int16_t>(channel);
        else
            layout.createdOutputs[out++] = static_cast<int16_t>(channel);
    }

    // The channel records and formats are refreshed before streaming resumes, so that the
    // cycle never reads a format while it is rewritten.
    refreshDriverInfo();
    if (wasRunning) {
        sharedStore(h.driverRunning, 1);
        cycle_.resume();
        ZAVOStart();
    }
    return true;
}

bool DriverHost::canSampleRate(double rate) {
    return std::isfinite(rate) && rate > 0.0 && ZAVOCanSampleRate(rate) == 0;
}

bool DriverHost::setClockSource(int32_t index) { return ZAVOSetClockSource(index) == 0; }

bool DriverHost::publishPendingRateChange() {
    if (!sampleRatePending_) return false;
    double rate = 48000.0;
    ZAVOGetSampleRate(&rate);
    sampleRatePending_ = false;
    if (region_ == nullptr) return false;
    sharedStore(region_->header.sampleRate, rate);
    return true;
}

void DriverHost::sampleRateChanged(double rate) {
    sampleRatePending_ = false;
    cycle_.setCyclePeriod(rate);
    if (region_ == nullptr) return;
    sharedStore(region_->header.sampleRate, rate);
    listener_.notifyClients(kNotificationSampleRateChanged);
}

bool DriverHost::changeSampleRate(double rate) {
    SharedRegion* r = region_;
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    // A rate that no device can run at is refused before it reaches the header or the driver.
    if (!std::isfinite(rate) || rate <= 0.0) return false;
    double& current = r->header.sampleRate;
    const double old = sharedLoad(current);
    if (rate == old) return true;
    sharedStore(current, rate);
    sampleRatePending_ = true;
    const int32_t result = ZAVOSetSampleRate(rate);
    double reported = old;
    ZAVOGetSampleRate(&reported);
    sharedStore(current, reported);
    cycle_.setCyclePeriod(reported);
    char line[255];
    std::snprintf(line, sizeof line, "Sample rate changed to %f", reported);
    logMessage(line);
    return result == 0;
}

void DriverHost::forwardFuture(ClientSlot& slot) {
    sharedStore(slot.result, 0);
    const int32_t selector = sharedLoad(slot.futureSelector);
    if (selector < kFirstFutureSelector || selector > kLastFutureSelector) return;
    if (selector == kFutureSelectorAnsweredByServer) {
        sharedStore(slot.result, kFutureServerAnswer);
        return;
    }
    sharedStore(slot.result, ZAVOFuture(selector, futureBlockOf(slot, selector)));
}

bool DriverHost::setDriverName(const char* name) {
    if (slotsInUse() > 0) return false;
    std::lock_guard<std::mutex> lock(nameMutex_);
    copyText(driverName_, name != nullptr ? name : "", 254);
    return true;
}

std::string DriverHost::driverName() const {
    std::lock_guard<std::mutex> lock(nameMutex_);
    return driverName_;
}

}  // namespace zavo
