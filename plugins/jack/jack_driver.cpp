/*
 * Drives one JACK client for the host. init opens and activates the client with in_N and out_N
 * ports, so JACK calls process() every period from then on. process() plays silence until
 * createBuffers and start have prepared the host's double buffers, then copies the inputs into the
 * current half, calls the host's buffer switch and sends that half's outputs to JACK in the same
 * period. apiMutex_ orders the host's lifecycle calls against process(), which only tries it.
 * Server changes of period or rate, and its shutdown, reach the host as reset requests or rate
 * notices.
 */
#include "plugins/jack/jack_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "drivers/sample_types.h"
#include "plugins/common/channel_info.h"
#include "plugins/common/clock_sources.h"

namespace zavo::jack {

using plugin::copyText;

namespace {

constexpr int32_t kDriverVersion = 1;
// JACK ports carry native floats: little-endian on the processors this is built for.
constexpr int32_t kFloatSampleType = kSampleFloat32LE;

// The largest latency of any of the ports in `mode`, frames.
jack_nframes_t portLatency(const std::vector<jack_port_t*>& ports,
                           jack_latency_callback_mode_t mode) {
    // Keeps the largest maximum over the ports' latency ranges for the direction; no ports give 0,
    // which getLatencies raises to one period.
    jack_nframes_t most = 0;
    for (jack_port_t* port : ports) {
        jack_latency_range_t range{};
        jack_port_get_latency_range(port, mode, &range);
        most = std::max(most, range.max);
    }
    return most;
}

}  // namespace

// Only the channel counts go to the buffers here; no JACK client exists until init.
JackDriver::JackDriver(JackConfig config) : config_(std::move(config)) {
    buffers_.setChannels(config_.inputs, config_.outputs);
}

JackDriver::~JackDriver() {
    // Deactivating first guarantees that process() is not running while buffers go.
    closeClient();
    {
        // Under the lock so that no lifecycle call interleaves; the statistics are written
        // afterwards and so show running as 0.
        std::lock_guard lock(apiMutex_);
        running_.store(false);
        freeBuffersLocked();
    }
    writeStats();
}

// A second init on an open client succeeds without reopening it. On failure the half-opened client
// is closed, so a later init starts from nothing, and 0 reports the failure after the reason has
// gone to fail.
int32_t JackDriver::init(uint32_t) {
    std::lock_guard lock(apiMutex_);
    if (client_ != nullptr) return 1;
    std::string error;
    if (!openClient(error)) {
        closeClient();
        fail(kDeviceFailure, error);
        return 0;
    }
    return 1;
}

bool JackDriver::openClient(std::string& error) {
    // JackNoStartServer unless the settings allow starting a server; JackServerName only with a
    // name, which is why the call that passes the name is used only then.
    int options = JackNullOption;
    if (!config_.startServer) options |= JackNoStartServer;
    if (!config_.server.empty()) options |= JackServerName;
    jack_status_t status{};
    client_ =
        config_.server.empty()
            ? jack_client_open(config_.clientName.c_str(), static_cast<jack_options_t>(options),
                               &status)
            : jack_client_open(config_.clientName.c_str(), static_cast<jack_options_t>(options),
                               &status, config_.server.c_str());
    if (client_ == nullptr) {
        const std::string server = config_.server.empty() ? "default" : config_.server;
        // JackServerFailed in the status means no server could be reached; any other failure is
        // reported as a refusal.
        error = (status & JackServerFailed) != 0
                    ? "no JACK server '" + server + "' is running"
                    : "the JACK server '" + server + "' refused the client";
        return false;
    }
    // Rate and period are read once here and then kept current by onSampleRate and onBufferSize.
    rate_.store(static_cast<double>(jack_get_sample_rate(client_)));
    serverBufferSize_.store(jack_get_buffer_size(client_));
    // A period larger than the host's buffers can hold ends the open; init then closes the client.
    if (serverBufferSize_.load() > static_cast<uint32_t>(kMaxFrames)) {
        error = "JACK's period of " + std::to_string(serverBufferSize_.load()) +
                " frames is above the host's " + std::to_string(kMaxFrames);
        return false;
    }
    // Channel c below inputs is input c+1 and the rest are outputs numbered from 1: with 2 inputs
    // and 2 outputs, c = 0..3 give in_1, in_2, out_1, out_2.
    for (int32_t c = 0; c < config_.inputs + config_.outputs; ++c) {
        const bool input = c < config_.inputs;
        const int32_t number = (input ? c : c - config_.inputs) + 1;
        const std::string name = (input ? "in_" : "out_") + std::to_string(number);
        jack_port_t* port = jack_port_register(client_, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               input ? JackPortIsInput : JackPortIsOutput, 0);
        if (port == nullptr) {
            error = "JACK refused the port " + name;
            return false;
        }
        (input ? inputPorts_ : outputPorts_).push_back(port);
    }
    // The callbacks are installed before jack_activate, as JACK takes them only on an inactive
    // client.
    jack_set_process_callback(client_, &JackDriver::onProcess, this);
    jack_set_buffer_size_callback(client_, &JackDriver::onBufferSize, this);
    jack_set_sample_rate_callback(client_, &JackDriver::onSampleRate, this);
    jack_set_xrun_callback(client_, &JackDriver::onXrun, this);
    jack_on_info_shutdown(client_, &JackDriver::onShutdown, this);
    // Active from the start, so that the ports can be connected before the host starts; until
    // then process() plays silence.
    if (jack_activate(client_) != 0) {
        error = "the JACK server did not activate the client";
        return false;
    }
    // After activation, since JACK connects only ports of an active client.
    connectPorts();
    return true;
}

void JackDriver::connectPorts() {
    // Explicit port lists take precedence over connect: when either list has entries the physical
    // ports are not used at all, and list entries beyond the registered ports are ignored.
    if (!config_.inputPorts.empty() || !config_.outputPorts.empty()) {
        for (size_t i = 0; i < config_.inputPorts.size() && i < inputPorts_.size(); ++i)
            if (!config_.inputPorts[i].empty())
                jack_connect(client_, config_.inputPorts[i].c_str(),
                             jack_port_name(inputPorts_[i]));
        for (size_t i = 0; i < config_.outputPorts.size() && i < outputPorts_.size(); ++i)
            if (!config_.outputPorts[i].empty())
                jack_connect(client_, jack_port_name(outputPorts_[i]),
                             config_.outputPorts[i].c_str());
        return;
    }
    // Sources are the physical capture ports, paired in order with in_1, in_2, ...; each loop
    // stops at the shorter of the two lists.
    if (!config_.connect) return;
    const char** sources = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsPhysical | JackPortIsOutput);
    for (size_t i = 0; sources != nullptr && sources[i] != nullptr && i < inputPorts_.size(); ++i)
        jack_connect(client_, sources[i], jack_port_name(inputPorts_[i]));
    jack_free(sources);
    const char** sinks = jack_get_ports(client_, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsPhysical | JackPortIsInput);
    for (size_t i = 0; sinks != nullptr && sinks[i] != nullptr && i < outputPorts_.size(); ++i)
        jack_connect(client_, jack_port_name(outputPorts_[i]), sinks[i]);
    jack_free(sinks);
}

// Deactivating before closing ends the calls to process(); the port handles belong to the client
// and are dropped with it.
void JackDriver::closeClient() {
    if (client_ == nullptr) return;
    jack_deactivate(client_);
    jack_client_close(client_);
    client_ = nullptr;
    inputPorts_.clear();
    outputPorts_.clear();
}

void JackDriver::getDriverName(char* name) {
    if (name != nullptr) copyText(name, 32, config_.name);
}

int32_t JackDriver::getDriverVersion() {
    return kDriverVersion;
}

int32_t JackDriver::getChannels(int32_t* inputs, int32_t* outputs) {
    if (inputs == nullptr || outputs == nullptr) return kInvalidArgument;
    *inputs = config_.inputs;
    *outputs = config_.outputs;
    return 0;
}

int32_t JackDriver::getLatencies(int32_t* input, int32_t* output) {
    if (input == nullptr || output == nullptr) return kInvalidArgument;
    std::lock_guard lock(apiMutex_);
    // The driver adds no delay of its own: what JACK reports for the connected ports is the
    // way to and from the hardware. Unconnected ports count one period.
    const auto period = static_cast<int32_t>(serverBufferSize_.load());
    *input = std::max(period, static_cast<int32_t>(portLatency(inputPorts_, JackCaptureLatency)));
    *output =
        std::max(period, static_cast<int32_t>(portLatency(outputPorts_, JackPlaybackLatency)));
    return 0;
}

int32_t JackDriver::getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                  int32_t* granularity) {
    if (minimum == nullptr || maximum == nullptr || preferred == nullptr || granularity == nullptr)
        return kInvalidArgument;
    // JACK's period is the only size: the server decides it, not the driver.
    const uint32_t period = serverBufferSize_.load();
    // The period handed out is remembered so that createBuffers can recognise a size that was
    // current when reported but has changed since.
    reportedBufferSize_.store(period);
    *minimum = *maximum = *preferred = static_cast<int32_t>(period);
    *granularity = 0;
    return 0;
}

int32_t JackDriver::canSampleRate(double rate) {
    // Only the server's current rate is accepted, and a rate of zero or below never is.
    return rate == rate_.load() && rate > 0.0 ? 0 : kNotSupported;
}

int32_t JackDriver::getSampleRate(double* rate) {
    if (rate == nullptr) return kInvalidArgument;
    *rate = rate_.load();
    return 0;
}

int32_t JackDriver::setSampleRate(double rate) {
    // Asking for the current rate succeeds without changing anything; any other rate is refused
    // with the server's rate in the message.
    if (canSampleRate(rate) == 0) return 0;
    char text[96];
    std::snprintf(text, sizeof text, "the JACK server runs at %.0f Hz; only it can change that",
                  rate_.load());
    return fail(kNotSupported, text);
}

int32_t JackDriver::getClockSources(ClockSourceRecord* sources, int32_t* count) {
    return plugin::describeClockSources(sources, count, 1, 0, "JACK server");
}

int32_t JackDriver::setClockSource(int32_t index) {
    const auto refusal = plugin::checkClockSource(index, 1);
    return refusal ? fail(kInvalidArgument, *refusal) : 0;
}

int32_t JackDriver::getSamplePosition(WideValue* position, WideValue* timeStamp) {
    return position_.answer(position, timeStamp, running_.load());
}

int32_t JackDriver::getChannelInfo(ChannelInfoRecord* info) {
    // Every channel is a 32-bit float channel, whatever its direction or index.
    const auto refusal = plugin::describeChannel(info, config_.inputs, config_.outputs, buffers_,
                                                 [](bool, int32_t) { return kFloatSampleType; });
    return refusal ? fail(kInvalidArgument, *refusal) : 0;
}

int32_t JackDriver::createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                  const DriverCallbacks* callbacks) {
    std::lock_guard lock(apiMutex_);
    if (auto refusal = plugin::checkRequestList(infos, count))
        return fail(kInvalidArgument, *refusal);
    if (auto refusal = plugin::checkCallbacks(callbacks)) return fail(kInvalidArgument, *refusal);
    if (client_ == nullptr) return fail(kInvalidState, "createBuffers: not connected to JACK");
    // JACK may have changed its period after the host asked for the size; the host then gets
    // buffers of the size it was told and, right away, a reset request.
    const bool stale = bufferSize != static_cast<int32_t>(serverBufferSize_.load()) &&
                       bufferSize == static_cast<int32_t>(reportedBufferSize_.load());
    // With the host told 256 and JACK since moved to 512, a request for 256 is stale and is
    // served, followed by a reset request; a request for 128 matches neither size and is refused.
    if (bufferSize != static_cast<int32_t>(serverBufferSize_.load()) && !stale)
        return fail(kInvalidArgument,
                    "buffer size " + std::to_string(bufferSize) + ": JACK runs with " +
                        std::to_string(serverBufferSize_.load()) + " frames per period");
    plugin::RequestedChannels requested;
    if (auto refusal =
            plugin::checkChannels(infos, count, config_.inputs, config_.outputs, &requested))
        return fail(kInvalidArgument, *refusal);

    // Earlier buffers go first; process() cannot be using them now, because it only runs a period
    // while it holds apiMutex_, which this call holds.
    running_.store(false);
    freeBuffersLocked();
    // Each sample of every buffer is one float.
    const auto sampleWidth = [](bool, int32_t) { return static_cast<int32_t>(sizeof(float)); };
    if (!buffers_.allocate(infos, count, bufferSize, std::move(requested), sampleWidth))
        return fail(kOutOfMemory, plugin::kOutOfMemoryText);
    // host_ serves the driver's notification threads; processCallbacks_ is the copy process()
    // reads, only while it holds apiMutex_, so it needs no lock of its own.
    host_.set(*callbacks);
    processCallbacks_ = *callbacks;
    bufferSize_.store(bufferSize);
    // The reset request goes out only once the buffers are complete, from inside createBuffers.
    if (stale && callbacks->onDriverMessage != nullptr) {
        resetRequests_.fetch_add(1, std::memory_order_relaxed);
        callbacks->onDriverMessage(kMessageResetRequest, 0, nullptr, nullptr);
    }
    return 0;
}

int32_t JackDriver::disposeBuffers() {
    std::lock_guard lock(apiMutex_);
    // bufferSize_ is non-zero exactly while buffers exist: createBuffers sets it and
    // freeBuffersLocked clears it.
    if (bufferSize_.load() == 0) return fail(kInvalidState, "disposeBuffers: no buffers");
    running_.store(false);
    freeBuffersLocked();
    return 0;
}

// The caller holds apiMutex_; clearing host_ too leaves the notification threads no callbacks to
// call.
void JackDriver::freeBuffersLocked() {
    buffers_.clear();
    host_.clear();
    processCallbacks_ = {};
    bufferSize_.store(0);
}

int32_t JackDriver::start() {
    std::lock_guard lock(apiMutex_);
    if (running_.load()) return 0;
    if (bufferSize_.load() == 0) return fail(kInvalidState, "start: no buffers");
    // Once onShutdown has set serverGone_, start is refused.
    if (serverGone_.load()) return fail(kDeviceFailure, "start: the JACK server has gone");
    // A run begins at half 0 and position 0, published with the current JACK time in ns
    // (jack_get_time counts microseconds, hence the factor 1000).
    half_ = 0;
    framesDone_ = 0;
    position_.publish(0, static_cast<int64_t>(jack_get_time()) * 1000);
    running_.store(true);
    return 0;
}

int32_t JackDriver::stop() {
    {
        std::lock_guard lock(apiMutex_);
        // exchange tests and clears running_ at once, so a second stop returns at once and writes
        // no statistics; they are written outside the lock.
        if (!running_.exchange(false)) return 0;
    }
    writeStats();
    return 0;
}

int32_t JackDriver::controlPanel() {
    return kNotSupported;
}

int32_t JackDriver::future(int32_t, void*) {
    return kNotSupported;
}

// The output goes to JACK in the same period, so the host must have it complete when its
// buffer switch returns: the host then collects the clients' output inside the switch.
int32_t JackDriver::outputReady() {
    return kNotSupported;
}

DriverCallbacks JackDriver::hostCallbacks() const {
    // Without buffers the callers get a value-initialised set, whose null members they check
    // before calling.
    return host_.current().value_or(DriverCallbacks{});
}

int JackDriver::onProcess(jack_nframes_t frames, void* self) {
    return static_cast<JackDriver*>(self)->process(frames);
}

void JackDriver::silenceOutputs(jack_nframes_t frames) {
    // Used whenever the host's buffers cannot be played, so that the outputs are silent rather
    // than whatever the port buffers held.
    for (jack_port_t* port : outputPorts_)
        std::memset(jack_port_get_buffer(port, frames), 0, frames * sizeof(float));
}

int JackDriver::process(jack_nframes_t frames) {
    // Only tries the lock, so JACK's process thread never waits for a lifecycle call; a frame
    // count unequal to bufferSize_ covers a period change whose buffers have not been rebuilt yet.
    std::unique_lock lock(apiMutex_, std::try_to_lock);
    if (!lock.owns_lock() || !running_.load(std::memory_order_relaxed) ||
        frames != static_cast<jack_nframes_t>(bufferSize_.load(std::memory_order_relaxed))) {
        // A lifecycle call in progress, or a period that no longer fits the buffers (the
        // reset request is on its way): this period is silent.
        if (running_.load(std::memory_order_relaxed))
            skipped_.fetch_add(1, std::memory_order_relaxed);
        silenceOutputs(frames);
        return 0;
    }
    // This period's half: the inputs go into it, the host's switch processes it and its outputs
    // leave in this same period.
    const int half = half_;
    // Only requested input channels have buffers; b.channel is the index of their port.
    for (const plugin::ChannelBuffer& b : buffers_.inputs()) {
        const auto* in = static_cast<const float*>(
            jack_port_get_buffer(inputPorts_[static_cast<size_t>(b.channel)], frames));
        std::memcpy(b.half[half], in, frames * sizeof(float));
    }
    // The time of the period's first frame, converted from JACK's microseconds to ns; a frame time
    // of 0 falls back to the current time.
    const int64_t stamp =
        static_cast<int64_t>(jack_last_frame_time(client_) != 0
                                 ? jack_frames_to_time(client_, jack_last_frame_time(client_))
                                 : jack_get_time()) *
        1000;
    // The position is the count of frames before this period: 0 at the first switch, then 256,
    // 512, ... at a period of 256.
    position_.publish(framesDone_, stamp);
    // The driver's own part of the record: the rate and the xruns so far.
    plugin::switchBuffers(processCallbacks_, half, config_.timeInfo, [&] {
        return plugin::timeRecord(framesDone_, stamp, rate_.load(std::memory_order_relaxed),
                                  xruns_.load(std::memory_order_relaxed));
    });
    for (size_t o = 0; o < outputPorts_.size(); ++o) {
        auto* out = static_cast<float*>(jack_port_get_buffer(outputPorts_[o], frames));
        // An output port without a requested buffer gets a negative index and plays silence.
        const int32_t b = buffers_.outputIndex(static_cast<int32_t>(o));
        if (b >= 0)
            std::memcpy(out, buffers_.outputs()[static_cast<size_t>(b)].half[half],
                        frames * sizeof(float));
        else
            std::memset(out, 0, frames * sizeof(float));
    }
    // The halves alternate 0, 1, 0, ..., and the position grows by one period per cycle played.
    half_ ^= 1;
    framesDone_ += frames;
    cycles_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int JackDriver::onBufferSize(jack_nframes_t frames, void* self) {
    auto* driver = static_cast<JackDriver*>(self);
    // Only a real change acts. The new size is stored first so that createBuffers expects it;
    // meanwhile process() sees frames unequal to bufferSize_ and plays silence.
    if (driver->serverBufferSize_.exchange(frames) == frames) return 0;
    // The host's buffers have the old size; it has to close and reopen the driver.
    const DriverCallbacks host = driver->hostCallbacks();
    if (host.onDriverMessage != nullptr) {
        driver->resetRequests_.fetch_add(1, std::memory_order_relaxed);
        host.onDriverMessage(kMessageResetRequest, 0, nullptr, nullptr);
    }
    driver->writeStats();
    return 0;
}

int JackDriver::onSampleRate(jack_nframes_t rate, void* self) {
    auto* driver = static_cast<JackDriver*>(self);
    const auto value = static_cast<double>(rate);
    // The same rate again changes nothing and tells the host nothing.
    if (driver->rate_.exchange(value) == value) return 0;
    const DriverCallbacks host = driver->hostCallbacks();
    if (host.onSampleRateChanged != nullptr) host.onSampleRateChanged(value);
    driver->writeStats();
    return 0;
}

int JackDriver::onXrun(void* self) {
    // Only counted here; process() hands the count to the host in the driver's part of the time
    // record.
    static_cast<JackDriver*>(self)->xruns_.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

void JackDriver::onShutdown(jack_status_t, const char* reason, void* self) {
    auto* driver = static_cast<JackDriver*>(self);
    // Set before the reset request, so that a start made in the host's reaction to it is refused.
    driver->serverGone_.store(true);
    driver->fail(kDeviceFailure, std::string("the JACK server has gone: ") +
                                     (reason != nullptr ? reason : "no reason given"));
    // Reopening the driver tells the clients whether a server is back.
    const DriverCallbacks host = driver->hostCallbacks();
    if (host.onDriverMessage != nullptr)
        host.onDriverMessage(kMessageResetRequest, 0, nullptr, nullptr);
}

void JackDriver::writeStats() {
    // Written to a file named after the statistics path with ".new" appended, then renamed over
    // the real file after a successful close, so a reader finds either the previous file or a
    // complete new one; statsMutex_ keeps callers on different threads from writing the temporary
    // file at the same time.
    if (config_.stats.empty()) return;
    std::lock_guard lock(statsMutex_);
    const std::string temporary = config_.stats + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file,
                 "cycles %llu\nskipped %llu\nxruns %llu\nresets %llu\nposition %llu\n"
                 "rate %.0f\nbufferSize %u\nrunning %d\n",
                 static_cast<unsigned long long>(cycles_.load()),
                 static_cast<unsigned long long>(skipped_.load()),
                 static_cast<unsigned long long>(xruns_.load()),
                 static_cast<unsigned long long>(resetRequests_.load()),
                 static_cast<unsigned long long>(position_.frames()), rate_.load(),
                 serverBufferSize_.load(), running_.load() ? 1 : 0);
    if (std::fclose(file) == 0) std::rename(temporary.c_str(), config_.stats.c_str());
}

}  // namespace zavo::jack
