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
    // Stops at `limit` or at the first terminator, so `field` needs limit + 1 bytes: with limit
    // 127, at most 127 characters are copied and the terminator lands at index 127 at the latest.
    size_t n = 0;
    while (n < limit && text[n] != 0) ++n;
    std::memcpy(field, text, n);
    field[n] = 0;
}

// A negative report becomes 0 and an oversized one becomes the capacity, so 200 reported channels
// with capacity 128 gives 128.
int32_t clampCount(int32_t reported, int32_t capacity) {
    return std::clamp(reported, int32_t{0}, capacity);
}

}  // namespace

// The standard entry points' way to this host (defined beside them).
void setEntryPointHost(DriverHost* host);
void releaseEntryPointHost(DriverHost* host);

DriverHost::DriverHost(const char* name, uint32_t systemHandle, SharedRegion* region,
                       BufferCycle& cycle, DriverListener& listener,
                       const DriverCallbacks& entryPoints)
    : region_(region),
      cycle_(cycle),
      listener_(listener),
      systemHandle_(systemHandle),
      entryPoints_(entryPoints) {
    // 254 characters plus the terminator fit the 256-byte name; a null name leaves it empty, which
    // openDriver then refuses.
    if (name != nullptr) copyText(driverName_, name, 254);
    // From here on, the standard entry points reach this host instead of any earlier one.
    setEntryPointHost(this);
}

DriverHost::~DriverHost() { shutDown(); }

void DriverHost::shutDown() {
    // The flag makes a second call, such as the destructor's after an explicit shutDown, do
    // nothing.
    if (shutDown_) return;
    shutDown_ = true;
    pauseStreaming();
    // After the driver has stopped: no collection is under way any more.
    cycle_.collectOnReplyThread(false);
    // Released before the buffers go, so a driver callback arriving after this point finds no host
    // and does nothing.
    releaseEntryPointHost(this);
    disposeDriverBuffers();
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

TimeInfoRecord* DriverHost::bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag) {
    return cycle_.bufferSwitch(time, index, switchFlag);
}

// Each failing step returns with loaded_ still false; the header facts are written in order, and
// driverLoaded is set only after all of them.
bool DriverHost::openDriver() {
    if (loaded_) return true;
    char name[256];
    if (!copyChosenName(name)) return false;
    SharedRegion* r = region_;
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    RegionHeader& h = r->header;
    if (!loadAndInitialise(h, name)) return false;
    loaded_ = true;
    closed_ = false;
    probeOutputReady(h);
    readChannelCounts(h);
    readBufferSize(h);
    refreshDriverInfo();
    // Formats without buffers: there are none until the clients ask for them.
    cycle_.installLayout(layoutOf({}, {}));
    copyText(h.driverMessage, "ZAVO Driver opened.", 127);
    sharedStore(h.driverLoaded, 1);
    return true;
}

bool DriverHost::copyChosenName(char (&name)[256]) {
    {
        // Copied under the lock so a concurrent setDriverName cannot leave a half-written name in
        // the copy.
        std::lock_guard<std::mutex> lock(nameMutex_);
        std::memcpy(name, driverName_, sizeof name);
    }
    if (name[0] != 0) return true;
    // The refused client passes this on to its user: what is missing and where to set it.
    if (SharedRegion* r = region_)
        copyText(r->header.driverMessage,
                 "No ZAVO driver chosen: choose one in the ZAVO Server window's driver menu "
                 "or set driver/driverName in its settings.",
                 127);
    logMessage("Please select a target ZAVO driver!");
    return false;
}

// The failure text for each step is written before that step runs, so on a false return the header
// already says which step failed; on success "open fails!" remains until openDriver overwrites it.
bool DriverHost::loadAndInitialise(RegionHeader& h, const char* name) {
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
        // 123 characters at most, so the driver's text fits the 128-byte field.
        copyText(h.driverMessage, info.errorMessage, 123);
        logMessage(h.driverMessage);
        return false;
    }
    logMessage("ZAVO Driver initialized successfully:");
    logMessage(name);
    return true;
}

void DriverHost::probeOutputReady(RegionHeader& h) {
    // Before any buffer exists; the answer decides who collects the replies in every cycle.
    sharedStore(h.outputReadySupported, 0);
    const bool takesNotices = ZAVOOutputReady() == 0;
    if (takesNotices) {
        logMessage("ZAVO Driver supports lower latency handling.");
        sharedStore(h.outputReadySupported, 1);
    }
    // The cycle gets the answer either way, so a driver without notices also turns reply-thread
    // collection off.
    cycle_.collectOnReplyThread(takesNotices);
}

void DriverHost::readChannelCounts(RegionHeader& h) {
    int32_t inputs = 0;
    int32_t outputs = 0;
    ZAVOGetChannels(&inputs, &outputs);
    // The clamped counts are the ones used for every later index into the type arrays, the header
    // records and the buffer requests.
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
}

void DriverHost::readBufferSize(RegionHeader& h) {
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    ZAVOGetBufferSize(&minimum, &maximum, &preferred, &granularity);
    // Only the preferred size is used; for example a preference of 16384 with a cap of 8192 gives
    // 8192 and is logged.
    bufferFrames_ = std::clamp(preferred, int32_t{0}, int32_t{kMaxFrames});
    if (bufferFrames_ != preferred) {
        char line[255];
        std::snprintf(line, sizeof line,
                      "ZAVO Driver prefers a buffer size of %d frames; using %d.", preferred,
                      bufferFrames_);
        logMessage(line);
    }
    sharedStore(h.bufferSize, bufferFrames_);
}

void DriverHost::refreshDriverInfo() {
    SharedRegion* r = region_;
    if (r == nullptr) return;
    RegionHeader& h = r->header;

    int32_t inputLatency = 0, outputLatency = 0;
    ZAVOGetLatencies(&inputLatency, &outputLatency);
    sharedStore(h.inputLatency, inputLatency);
    sharedStore(h.outputLatency, outputLatency);

    // This value stays when the driver does not write a rate.
    double rate = 48000.0;
    ZAVOGetSampleRate(&rate);
    sharedStore(h.sampleRate, rate);
    cycle_.setCyclePeriod(rate);

    ClockSourceRecord* sources = clockSources_;
    // In: the room in clockSources_; out: the number the driver reports, which is clamped before
    // the copy into the header.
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

    // The sample types go into the next layout the cycle is given, never into the one it
    // reads.
    for (const bool input : {true, false}) {
        // Each channel's record goes both to the header for the clients and to the server's own
        // type array, which layoutOf reads.
        const int32_t channels = input ? inputChannels_ : outputChannels_;
        for (int32_t i = 0; i < channels; ++i) {
            ChannelInfoRecord record{};
            record.channel = i;
            record.isInput = input ? 1 : 0;
            ZAVOGetChannelInfo(&record);
            (input ? h.inputChannels : h.outputChannels)[i] = record;
            (input ? inputTypes_ : outputTypes_)[i] = record.sampleType;
        }
    }
}

// `made` is paired with `asked` by index, so it must hold at least as many entries; buffers[0] and
// buffers[1] are the two halves of each buffer.
ChannelLayout DriverHost::layoutOf(const std::vector<BufferInfo>& asked,
                                   const std::vector<BufferInfo>& made) const {
    ChannelLayout layout(bufferFrames_, inputChannels_, outputChannels_);
    for (int32_t i = 0; i < inputChannels_; ++i) layout.describe(true, i, inputTypes_[i]);
    for (int32_t i = 0; i < outputChannels_; ++i) layout.describe(false, i, outputTypes_[i]);
    // The channel of each buffer is taken from the request as asked, not from what the
    // driver left in the list.
    for (size_t k = 0; k < asked.size(); ++k)
        layout.addBuffer(asked[k].isInput != 0, asked[k].channel, made[k].buffers[0],
                         made[k].buffers[1]);
    return layout;
}

void DriverHost::closeDriver() {
    if (!loaded_) return;
    // While any slot is in use nothing happens, and the driver stays loaded.
    if (slotsInUse() > 0) return;
    cycle_.collectOnReplyThread(false);
    loaded_ = false;
    SharedRegion* r = region_;
    // driverRunning is cleared only when streaming was actually under way and has now been paused.
    if (pauseStreaming() && r != nullptr) sharedStore(r->header.driverRunning, 0);
    disposeDriverBuffers();
    ZAVOExit();
    // closed_ tells the owner that a driver was open and is now gone, and it stays set until a
    // later openDriver succeeds.
    closed_ = true;
    if (r != nullptr) sharedStore(r->header.driverLoaded, 0);
    logMessage("ZAVO driver closed.");
}

bool DriverHost::startDriver() {
    // Starting needs loaded buffers; when the cycle is already streaming, true is returned without
    // calling the driver.
    if (!loaded_ || !buffersCreated_) return false;
    if (cycle_.streaming()) return true;
    const bool started = ZAVOStart() == 0;
    // The cycle resumes only after the driver has accepted the start; header and log follow the
    // result either way.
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
    // The cycle is quiesced before the driver stops, so that it no longer waits for replies or
    // hands the last cycle over.
    cycle_.quiesce();
    logMessage("ZAVO Driver stopped.");
    return ZAVOStop() == 0;
}

bool DriverHost::createDriverBuffers() {
    if (!loaded_) return false;
    // Any streaming is paused and the old buffers go before new ones are requested.
    const bool wasRunning = pauseStreaming();
    disposeDriverBuffers();
    SharedRegion* r = region_;
    if (r == nullptr) {
        logMessage("failed to aquire shared memory!");
        return false;
    }
    RegionHeader& h = r->header;
    sharedStore(h.driverRunning, 0);
    // With no channels, true is returned with no buffers created, so startDriver will refuse until
    // buffers exist; streaming stays stopped here.
    if (inputChannels_ == 0 && outputChannels_ == 0) return true;

    const std::vector<BufferInfo> asked = wantedBuffers(*r);
    // The driver fills the buffer pointers into this copy, while `asked` keeps the channels as
    // requested.
    std::vector<BufferInfo> made = asked;
    if (ZAVOCreateBuffers(made.data(), static_cast<int32_t>(made.size()), bufferFrames_,
                          &entryPoints_) != 0) {
        // After a failure the cycle is given a layout without buffers, and streaming stays
        // stopped.
        cycle_.installLayout(layoutOf({}, {}));
        logMessage("*** ERROR: ZAVOCreateBuffers fails!");
        return false;
    }
    buffersCreated_ = true;
    // The channel records and types as the driver has them with its buffers, read before
    // streaming resumes.
    refreshDriverInfo();
    cycle_.installLayout(layoutOf(asked, made));
    if (wasRunning) resumeStreaming(h);
    return true;
}

bool DriverHost::pauseStreaming() {
    // Returns false without touching the driver when nothing streams; the caller uses the result
    // to decide whether to resume.
    if (!cycle_.streaming()) return false;
    cycle_.quiesce();
    ZAVOStop();
    return true;
}

void DriverHost::resumeStreaming(RegionHeader& h) {
    // The header says running before the cycle resumes and the driver starts.
    sharedStore(h.driverRunning, 1);
    cycle_.resume();
    ZAVOStart();
}

void DriverHost::disposeDriverBuffers() {
    // Only existing buffers are disposed, so a second call does not reach the driver.
    if (!buffersCreated_) return;
    ZAVODisposeBuffers();
    buffersCreated_ = false;
}

std::vector<BufferInfo> DriverHost::wantedBuffers(SharedRegion& r) {
    RegionHeader& h = r.header;
    std::vector<BufferInfo> requests;
    requests.reserve(static_cast<size_t>(inputChannels_ + outputChannels_));
    // The channel records are zeroed first, so a channel that no slot in use wants ends up
    // inactive.
    std::memset(h.inputChannels, 0, sizeof h.inputChannels);
    std::memset(h.outputChannels, 0, sizeof h.outputChannels);
    // The marks are kept here as well as in the region, since a client could rewrite the
    // region's copy.
    bool inputRequested[kMaxChannels] = {};
    bool outputRequested[kMaxChannels] = {};
    // Requests follow the slot order, inputs before outputs within each slot; if slots 0 and 2
    // both want input 3, the single request comes at slot 0's place.
    for (const ClientSlot& slot : r.slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        for (const bool input : {true, false}) {
            const int32_t channels = input ? inputChannels_ : outputChannels_;
            ChannelInfoRecord* records = input ? h.inputChannels : h.outputChannels;
            bool* requested = input ? inputRequested : outputRequested;
            const uint8_t* wanted = input ? slot.inputWanted : slot.outputWanted;
            for (int32_t j = 0; j < channels; ++j) {
                records[j].channel = j;
                records[j].isInput = input ? 1 : 0;
                if (sharedLoad(wanted[j]) == 0 || requested[j]) continue;
                requests.push_back(BufferInfo{input ? 1 : 0, j, {nullptr, nullptr}});
                requested[j] = true;
                records[j].isActive = 1;
            }
        }
    }
    return requests;
}

bool DriverHost::canSampleRate(double rate) {
    // A non-finite or non-positive rate is refused without asking the driver; a driver result of 0
    // means the rate is possible.
    return std::isfinite(rate) && rate > 0.0 && ZAVOCanSampleRate(rate) == 0;
}

bool DriverHost::setClockSource(int32_t index) { return ZAVOSetClockSource(index) == 0; }

bool DriverHost::publishPendingRateChange() {
    // The flag is set by changeSampleRate and cleared by the driver's rate callback, so this
    // publishes only when that callback did not come.
    if (!sampleRatePending_) return false;
    double rate = 48000.0;
    ZAVOGetSampleRate(&rate);
    sampleRatePending_ = false;
    // The flag is cleared even when there is no region, so the change is not reported again.
    if (region_ == nullptr) return false;
    sharedStore(region_->header.sampleRate, rate);
    return true;
}

void DriverHost::sampleRateChanged(double rate) {
    // Clearing the flag means a later publishPendingRateChange does not announce again what this
    // call announces to the clients.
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
    // Set to the requested rate while the driver is asked, then replaced with whatever the driver
    // reports; for example, asking for 96000 when the driver refuses and stays at 48000 publishes
    // 48000 and returns false.
    double& current = r->header.sampleRate;
    const double old = sharedLoad(current);
    // An unchanged rate returns true without calling the driver.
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
    // The result is cleared first, so a selector outside the range leaves 0 and the driver is not
    // called.
    sharedStore(slot.result, 0);
    const int32_t selector = sharedLoad(slot.futureSelector);
    if (selector < kFirstFutureSelector || selector > kLastFutureSelector) return;
    // This selector is answered by the server with a fixed value, without reaching the driver.
    if (selector == kFutureSelectorAnsweredByServer) {
        sharedStore(slot.result, kFutureServerAnswer);
        return;
    }
    sharedStore(slot.result, ZAVOFuture(selector, futureBlockOf(slot, selector)));
}

bool DriverHost::setDriverName(const char* name) {
    // Refused while any slot is in use; a null name becomes empty, which the next openDriver
    // refuses.
    if (slotsInUse() > 0) return false;
    std::lock_guard<std::mutex> lock(nameMutex_);
    copyText(driverName_, name != nullptr ? name : "", 254);
    return true;
}

std::string DriverHost::driverName() const {
    std::lock_guard<std::mutex> lock(nameMutex_);
    // The string is built from the buffer under the lock and stops at its terminator.
    return driverName_;
}

}  // namespace zavo
