// The life of the one loaded driver: open, buffers, start, stop, rate, extension calls and
// close, with every fact a client needs published in the region's header.
// Runs on the request-loop thread, except setDriverName and copyAttachedClient (GUI thread).

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "drivers/call_layer.h"
#include "host/channel_format.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "server/process_reply_thread.h"
#include "server/zavo_server.h"

namespace zavo {

namespace {

// Copies at most `limit` characters of `text` into a field of a shared record, terminated.
void copyText(char* field, const char* text, size_t limit) {
    // Counts characters up to the first zero or up to `limit`, whichever comes first, so `text`
    // need not be terminated within `limit`. The field needs limit + 1 bytes: with limit 127, at
    // most 127 characters are copied and the terminator lands at index 127.
    size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    std::memcpy(field, text, n);
    field[n] = 0;
}

// Pulls a count the driver reports into 0..capacity: a negative count gives 0, and 40 against a
// capacity of 32 gives 32.
int32_t clampCount(int32_t reported, int32_t capacity) {
    return std::clamp(reported, int32_t{0}, capacity);
}

}  // namespace

void ZavoServer::describeSampleType(ChannelFormat& format, int32_t type) {
    describeFormat(format, type);
}

// Both pointers are nulled after deleting, so a second call, or one before any table exists,
// deletes null and does nothing; openDriver relies on this before it allocates fresh tables.
void ZavoServer::releaseFormatTables() {
    delete[] inputFormats;
    delete[] outputFormats;
    inputFormats = nullptr;
    outputFormats = nullptr;
}

// Returns true at once when a driver is already loaded. Before each step that can fail, the
// header's driverMessage is set to that step's failure text, so a refused client sees where the
// open stopped. The header's driverLoaded flag is set last, after counts, buffer size and channel
// records are published.
bool ZavoServer::openDriver() {
    if (driverLoaded) return true;
    char name[256];
    {
        std::lock_guard<std::mutex> lock(driverNameMutex_);
        std::memcpy(name, driverName, sizeof name);
    }
    // An empty name is refused before the region is required; the message reaches the header only
    // if the region exists.
    if (name[0] == 0) {
        // The refused client passes this on to its user: what is missing and where to set it.
        if (SharedRegion* r = region())
            copyText(r->header.driverMessage,
                     "No ZAVO driver chosen: choose one in the ZAVO Server window's driver menu "
                     "or set driver/driverName in its settings.",
                     127);
        logMessage("Please select a target ZAVO driver!");
        return false;
    }
    SharedRegion* r = region();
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
    info.systemHandle = systemHandle;
    if (ZAVOInit(&info) != 0) {
        logMessage("*** ERROR: ZAVO Driver fails to be initialized, returned message:");
        // Forcing the last byte to zero bounds copyText's scan to the array even when the driver
        // fills it completely.
        info.errorMessage[sizeof info.errorMessage - 1] = 0;  // the driver may not terminate it
        copyText(h.driverMessage, info.errorMessage, 123);
        logMessage(h.driverMessage);
        return false;
    }
    logMessage("ZAVO Driver initialized successfully:");
    logMessage(name);
    driverLoaded = true;
    driverClosed = false;

    // Both the header flag and replyThreadCollects_ are cleared first, so a driver opened after
    // one that took output-ready notices does not inherit the lower-latency mode.
    sharedStore(h.outputReadySupported, 0);
    replyThreadCollects_ = false;
    if (ZAVOOutputReady() == 0) {
        logMessage("ZAVO Driver supports lower latency handling.");
        sharedStore(h.outputReadySupported, 1);
        replyThreadCollects_ = true;
        processReplyThread->start(2);
    }

    int32_t inputs = 0;
    int32_t outputs = 0;
    ZAVOGetChannels(&inputs, &outputs);
    // The counts are clamped because they index arrays sized kMaxChannels, such as the request
    // marks in createDriverBuffers; any change is logged with both numbers.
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

    releaseFormatTables();
    // Each table gets at least one element, so a driver with no inputs or no outputs still gets an
    // array, and the () value-initializes every format.
    inputFormats = new ChannelFormat[std::max(inputChannels_, 1)]();
    outputFormats = new ChannelFormat[std::max(outputChannels_, 1)]();

    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ZAVOGetBufferSize(&minimum, &maximum, &preferred, &granularity);
    // The preferred size, clamped to 0..kMaxFrames, becomes the frames per buffer for later
    // creates and starts; a change is logged.
    bufferFrames_ = std::clamp(preferred, int32_t{0}, int32_t{kMaxFrames});
    if (bufferFrames_ != preferred) {
        char line[255];
        std::snprintf(line, sizeof line,
                      "ZAVO Driver prefers a buffer size of %d frames; using %d.", preferred,
                      bufferFrames_);
        logMessage(line);
    }
    sharedStore(h.bufferSize, bufferFrames_);

    // refreshDriverInfo writes into the format tables, so it must follow their allocation above.
    refreshDriverInfo();
    copyText(h.driverMessage, "ZAVO Driver opened.", 127);
    sharedStore(h.driverLoaded, 1);
    return true;
}

// Re-reads latencies, rate, clock sources and channel records into the header; openDriver and
// createDriverBuffers both call it. Without a region nothing is queried. If the driver leaves the
// rate unwritten, 48000 is published and sets the cycle period.
void ZavoServer::refreshDriverInfo() {
    SharedRegion* r = region();
    if (r == nullptr) return;
    RegionHeader& h = r->header;

    int32_t inputLatency = 0, outputLatency = 0;
    ZAVOGetLatencies(&inputLatency, &outputLatency);
    sharedStore(h.inputLatency, inputLatency);
    sharedStore(h.outputLatency, outputLatency);

    double rate = 48000.0;
    ZAVOGetSampleRate(&rate);
    sharedStore(h.sampleRate, rate);
    setCyclePeriod(rate);

    // The array is static, so each call needs no allocation. `count` goes in as the capacity and
    // comes back as the driver's number, which is clamped before the copy: a report of 20 against
    // a capacity of 16 copies 16 records and logs the difference.
    static ClockSourceRecord sources[kMaxClockSources];  // request-loop thread only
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

    // Each record is zeroed and given its channel and direction before the driver fills it. It is
    // then stored whole in the header, and its sample type is turned into that channel's format.
    for (int32_t i = 0; i < inputChannels_; ++i) {
        ChannelInfoRecord record{};
        record.channel = i;
        record.isInput = 1;
        ZAVOGetChannelInfo(&record);
        h.inputChannels[i] = record;
        describeSampleType(inputFormats[i], record.sampleType);
    }
    for (int32_t i = 0; i < outputChannels_; ++i) {
        ChannelInfoRecord record{};
        record.channel = i;
        record.isInput = 0;
        ZAVOGetChannelInfo(&record);
        h.outputChannels[i] = record;
        describeSampleType(outputFormats[i], record.sampleType);
    }
}

// Does nothing while any client is attached. The reply thread stops first and driverLoaded is
// cleared. The driver is then stopped after quiesceCycle, its buffers are disposed and ZAVOExit is
// called, in the reverse order of open, create and start, with the header flags following each
// step.
void ZavoServer::closeDriver() {
    if (!driverLoaded) return;
    if (attachedClientCount() > 0) return;
    processReplyThread->stop();
    driverLoaded = false;
    SharedRegion* r = region();
    if (driverRunning) {
        quiesceCycle();
        ZAVOStop();
        if (r != nullptr) sharedStore(r->header.driverRunning, 0);
    }
    if (buffersCreated) {
        ZAVODisposeBuffers();
        buffersCreated = false;
    }
    ZAVOExit();
    driverClosed = true;
    if (r != nullptr) sharedStore(r->header.driverLoaded, 0);
    logMessage("ZAVO driver closed.");
}

// Needs a loaded driver with buffers. The mix buffer is zeroed for createdOutputCount ×
// bufferFrames_ floats (2 outputs of 256 frames: 512), so the first cycle carries no samples from
// an earlier run. The keeper starts only on success, and the header's driverRunning mirrors the
// result.
bool ZavoServer::startDriver() {
    if (!driverLoaded || !buffersCreated) return false;
    if (driverRunning) return true;
    std::fill_n(mixBuffer, static_cast<size_t>(createdOutputCount) * bufferFrames_, 0.0f);
    const bool started = ZAVOStart() == 0;
    driverRunning = started;
    if (started) keeper_.start();
    // The reply thread, idle while nothing ran, looks at the new run's deadlines from now on.
    processReplySignal.signal();
    if (SharedRegion* r = region()) sharedStore(r->header.driverRunning, started ? 1 : 0);
    logMessage(started ? "ZAVO Driver started."
                       : "*** ERROR: ZAVO Driver fails to start (ZAVOStart() fails)!");
    return started;
}

// While any in-use slot is still marked started, the driver keeps running and true is returned.
// Otherwise the header flag is cleared before quiesceCycle and ZAVOStop, and ZAVOStop's result is
// returned.
bool ZavoServer::stopDriver() {
    if (!driverLoaded) return false;
    if (!driverRunning) return true;
    SharedRegion* r = region();
    if (r != nullptr) {
        for (ClientSlot& slot : r->slots)
            if (sharedLoad(slot.inUse) != 0 && sharedLoad(slot.started) != 0) return true;
        sharedStore(r->header.driverRunning, 0);
    }
    quiesceCycle();
    logMessage("ZAVO Driver stopped.");
    return ZAVOStop() == 0;
}

// Rebuilds the buffers for the channels the in-use slots want now. A running driver is stopped and
// the old buffers disposed, and streaming resumes after the create if it ran before. With no
// channels at all, it returns true without buffers, which startDriver then refuses.
bool ZavoServer::createDriverBuffers() {
    if (!driverLoaded) return false;
    const bool wasRunning = driverRunning;
    if (wasRunning) {
        quiesceCycle();
        ZAVOStop();
    }
    if (buffersCreated) {
        ZAVODisposeBuffers();
        buffersCreated = false;
    }
    SharedRegion* r = region();
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    RegionHeader& h = r->header;
    sharedStore(h.driverRunning, 0);
    if (inputChannels_ == 0 && outputChannels_ == 0) return true;

    createdInputCount = 0;
    createdOutputCount = 0;
    std::vector<BufferInfo> requests;
    requests.reserve(static_cast<size_t>(inputChannels_ + outputChannels_));
    // Zeroing the header records leaves isActive 0 on every channel no slot wants; the loops below
    // set it for each requested one.
    std::memset(h.inputChannels, 0, sizeof h.inputChannels);
    std::memset(h.outputChannels, 0, sizeof h.outputChannels);

    // Each channel is requested once, at the first slot that wants it. The marks are kept
    // here as well as in the region, since a client could rewrite the region's copy.
    bool inputRequested[kMaxChannels] = {};
    bool outputRequested[kMaxChannels] = {};
    // With slot A wanting inputs 0 and 1 and slot B wanting inputs 1 and 2, the requests are
    // inputs 0, 1 and 2 in that order, and createdInputCount is 3.
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        for (int32_t j = 0; j < inputChannels_; ++j) {
            h.inputChannels[j].channel = j;
            h.inputChannels[j].isInput = 1;
            if (sharedLoad(slot.inputWanted[j]) != 0 && !inputRequested[j]) {
                requests.push_back(BufferInfo{1, j, {nullptr, nullptr}});
                inputRequested[j] = true;
                h.inputChannels[j].isActive = 1;
                ++createdInputCount;
            }
        }
        for (int32_t j = 0; j < outputChannels_; ++j) {
            h.outputChannels[j].channel = j;
            h.outputChannels[j].isInput = 0;
            if (sharedLoad(slot.outputWanted[j]) != 0 && !outputRequested[j]) {
                requests.push_back(BufferInfo{0, j, {nullptr, nullptr}});
                outputRequested[j] = true;
                h.outputChannels[j].isActive = 1;
                ++createdOutputCount;
            }
        }
    }

    // The driver fills the addresses; the channel of each request is taken from this copy,
    // not from what the driver leaves in the list.
    const std::vector<BufferInfo> asked = requests;
    if (ZAVOCreateBuffers(requests.data(), static_cast<int32_t>(requests.size()), bufferFrames_,
                          &driverCallbacks) != 0) {
        createdInputCount = 0;
        createdOutputCount = 0;
        logMessage("*** ERROR: ZAVOCreateBuffers fails!");
        return false;
    }
    buffersCreated = true;
    // Clearing every format's addresses first keeps channels not requested this time from holding
    // addresses of the disposed buffers.
    for (int32_t i = 0; i < inputChannels_; ++i) inputFormats[i].buffers[0] = inputFormats[i].buffers[1] = nullptr;
    for (int32_t i = 0; i < outputChannels_; ++i) outputFormats[i].buffers[0] = outputFormats[i].buffers[1] = nullptr;
    int32_t in = 0;
    int32_t out = 0;
    // The k-th request's two addresses go to its channel's format. createdInputs and
    // createdOutputs list the channels in request order: the example above gives createdInputs {0,
    // 1, 2}.
    for (size_t k = 0; k < asked.size(); ++k) {
        const int32_t channel = asked[k].channel;
        ChannelFormat& format = asked[k].isInput ? inputFormats[channel] : outputFormats[channel];
        format.buffers[0] = requests[k].buffers[0];
        format.buffers[1] = requests[k].buffers[1];
        if (asked[k].isInput)
            createdInputs[in++] = static_cast<int16_t>(channel);
        else
            createdOutputs[out++] = static_cast<int16_t>(channel);
    }

    // The channel records and formats are refreshed before streaming resumes, so that the
    // cycle never reads a format while it is rewritten.
    refreshDriverInfo();
    if (wasRunning) {
        std::fill_n(mixBuffer, static_cast<size_t>(createdOutputCount) * bufferFrames_, 0.0f);
        sharedStore(h.driverRunning, 1);
        driverRunning = true;
        ZAVOStart();
        keeper_.start();
    }
    return true;
}

// The header gets the requested rate before the driver call and the rate the driver reports
// afterwards, which also sets the cycle period and the log line. Asking a driver that stays at
// 48000 for 96000 leaves 48000 published. The return value is the set call's result.
bool ZavoServer::changeSampleRate(double rate) {
    SharedRegion* r = region();
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    // A rate that no device can run at is refused before it reaches the header or the driver.
    if (!std::isfinite(rate) || rate <= 0.0) return false;
    double& current = r->header.sampleRate;
    const double old = sharedLoad(current);
    // An unchanged rate returns true without calling the driver.
    if (rate == old) return true;
    sharedStore(current, rate);
    sampleRatePending = true;
    const int32_t result = ZAVOSetSampleRate(rate);
    double reported = old;
    ZAVOGetSampleRate(&reported);
    sharedStore(current, reported);
    setCyclePeriod(reported);
    char line[255];
    std::snprintf(line, sizeof line, "Sample rate changed to %f", reported);
    logMessage(line);
    return result == 0;
}

// result is zeroed first, so a selector outside the future range answers 0.
// kFutureSelectorAnsweredByServer gets kFutureServerAnswer without a driver call, and every other
// selector goes to ZAVOFuture with the slot's block for it.
void ZavoServer::forwardFuture(ClientSlot& slot) {
    sharedStore(slot.result, 0);
    const int32_t selector = sharedLoad(slot.futureSelector);
    if (selector < kFirstFutureSelector || selector > kLastFutureSelector) return;
    if (selector == kFutureSelectorAnsweredByServer) {
        sharedStore(slot.result, kFutureServerAnswer);
        return;
    }
    sharedStore(slot.result, ZAVOFuture(selector, futureBlockOf(slot, selector)));
}

// Refused while clients are attached; a null name stores an empty one, which openDriver then
// refuses.
bool ZavoServer::setDriverName(const char* name) {
    if (attachedClientCount() > 0) return false;
    std::lock_guard<std::mutex> lock(driverNameMutex_);
    copyText(driverName, name != nullptr ? name : "", 254);
    return true;
}

bool ZavoServer::copyAttachedClient(int32_t n, ClientSlot* out) {
    // `n` counts in-use slots in slot order, not slot indexes: with slots 0 and 3 in use, n = 1
    // copies slot 3.
    if (!driverLoaded || n < 0 || n >= attachedClientCount()) return false;
    SharedRegion* r = region();
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    int32_t seen = 0;
    for (ClientSlot& slot : r->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        if (seen++ == n) {
            // The fields before the samples change under the server's and the client's
            // hands; they are read word by word as the shared fields they are.
            constexpr size_t kFieldWords = offsetof(ClientSlot, outputSamples) / 4;
            const auto* from = reinterpret_cast<const uint32_t*>(&slot);
            auto* to = reinterpret_cast<uint32_t*>(out);
            for (size_t w = 0; w < kFieldWords; ++w)
                to[w] = sharedLoad(from[w], std::memory_order_relaxed);
            std::memcpy(static_cast<void*>(&out->outputSamples), &slot.outputSamples,
                        sizeof(ClientSlot) - offsetof(ClientSlot, outputSamples));
            return true;
        }
    }
    return false;
}

}  // namespace zavo
