/*
 * Drives one capture and one playback AlsaStream behind the driver interface. init opens the
 * devices and fixes channel counts, formats, the rate and the allowed buffer sizes. createBuffers
 * configures both streams for the chosen period and allocates the host's buffers. start primes the
 * devices and starts the stream thread and, optionally, a statistics thread; stop wakes and joins
 * them. apiMutex_ serialises the calls that change state, while several getters read fields or
 * atomics without it. The calls go in the order init, createBuffers, start and stop, then
 * disposeBuffers.
 */
#include "plugins/alsa/alsa_driver.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform/monotonic_clock.h"
#include "plugins/common/channel_info.h"
#include "plugins/common/clock_sources.h"

namespace zavo::alsa {

using plugin::copyText;

namespace {

constexpr int32_t kDriverVersion = 1;
// The smallest period offered even when a device allows shorter ones.
constexpr int32_t kMinimumPeriod = 16;

// For example, 100 gives 128, and any value of 1 or less gives 1.
int32_t powerOfTwoAtLeast(int64_t value) {
    int64_t p = 1;
    while (p < value) p *= 2;
    return static_cast<int32_t>(p);
}

// For example, 300 gives 256, and any value below 2 gives 1.
int32_t powerOfTwoAtMost(int64_t value) {
    int64_t p = 1;
    while (p * 2 <= value) p *= 2;
    return static_cast<int32_t>(p);
}

bool isPowerOfTwo(int32_t value) {
    return value > 0 && (value & (value - 1)) == 0;
}

// Names appear in knownFormats order, limited to the ones this stream accepts.
std::string formatList(const AlsaStream& stream) {
    std::string list;
    for (const FormatMapping& m : knownFormats()) {
        if (!stream.supportsFormat(m.format)) continue;
        if (!list.empty()) list += ", ";
        list += snd_pcm_format_name(m.format);
    }
    return list.empty() ? "none the host knows" : list;
}

}  // namespace

// rate_ starts at the configured rate; openDevices may replace it with the nearest rate the device
// takes.
AlsaDriver::AlsaDriver(AlsaConfig config) : config_(std::move(config)), rate_(config_.sampleRate) {}

// Streaming is stopped, buffers freed and devices closed under the lock. The last statistics are
// written after the lock is released, since writeStats takes only statsMutex_.
AlsaDriver::~AlsaDriver() {
    {
        std::lock_guard lock(apiMutex_);
        stopLocked();
        freeBuffersLocked();
        if (linked_) snd_pcm_unlink(capture_.handle());
        capture_.close();
        playback_.close();
    }
    writeStats();
}

// A repeated init on open devices returns 1 without reopening them. On failure both devices are
// closed and the channel counts set to 0, so getChannels reports none, and 0 is returned.
int32_t AlsaDriver::init(uint32_t) {
    std::lock_guard lock(apiMutex_);
    if (capture_.isOpen() || playback_.isOpen()) return 1;
    std::string error;
    if (!openDevices(error)) {
        capture_.close();
        playback_.close();
        inputs_ = outputs_ = 0;
        fail(kDeviceFailure, error);
        return 0;
    }
    return 1;
}

// An explicit count must lie in the device's range. Otherwise 2 is clamped into that range: a
// device taking 4 to 8 channels gets 4, and one taking only 1 gets 1. The result is refused if it
// exceeds kMaxChannels.
bool AlsaDriver::chooseLayout(AlsaStream& stream, std::optional<int32_t> wanted,
                              const std::string& formatName, std::string& error) {
    const std::string what = std::string(stream.isCapture() ? "capture" : "playback") +
                             " device '" + stream.device() + "'";
    AlsaStream::Range range;
    if (!stream.range(range)) {
        error = "the " + what + " offers no usable configuration";
        return false;
    }
    unsigned channels;
    if (wanted) {
        channels = static_cast<unsigned>(*wanted);
        if (channels < range.channelsMin || channels > range.channelsMax) {
            error = "the " + what + " takes " + std::to_string(range.channelsMin) + " to " +
                    std::to_string(range.channelsMax) + " channels, not " +
                    std::to_string(channels);
            return false;
        }
    } else {
        channels = std::clamp(2u, range.channelsMin, range.channelsMax);
        if (channels > static_cast<unsigned>(kMaxChannels)) {
            error = "the " + what + " needs at least " + std::to_string(range.channelsMin) +
                    " channels; the host takes at most " + std::to_string(kMaxChannels);
            return false;
        }
    }
    const FormatMapping* format = nullptr;
    if (!formatName.empty()) {
        format = findFormat(formatName);
        if (format == nullptr || !stream.supportsFormat(format->format)) {
            error = "the " + what + " can't take sample format " + formatName +
                    " (it takes: " + formatList(stream) + ")";
            return false;
        }
    } else {
        // The first supported entry wins, so the order of knownFormats is the order of preference.
        for (const FormatMapping& m : knownFormats()) {
            if (stream.supportsFormat(m.format)) {
                format = &m;
                break;
            }
        }
        if (format == nullptr) {
            error = "the " + what + " takes none of the sample formats the host knows";
            return false;
        }
    }
    stream.chooseLayout(*format, channels);
    return true;
}

bool AlsaDriver::openDevices(std::string& error) {
    // value_or(1) treats an unset count as wanted, so only an explicit 0 for both directions is
    // refused here.
    if (config_.inputs.value_or(1) == 0 && config_.outputs.value_or(1) == 0) {
        error = "both inputs and outputs are set to 0";
        return false;
    }
    // A direction whose channel count is left open may be missing (playback-only cards); one
    // that is asked for must be there.
    std::string captureError, playbackError;
    // Capture is opened unless inputs is 0. Failure is fatal only when inputs was set explicitly;
    // otherwise the direction stays closed and its error is kept for the check below.
    if (config_.inputs.value_or(1) > 0 &&
        !capture_.open(config_.captureDevice, SND_PCM_STREAM_CAPTURE, captureError) &&
        config_.inputs) {
        error = captureError;
        return false;
    }
    if (config_.outputs.value_or(1) > 0 &&
        !playback_.open(config_.playbackDevice, SND_PCM_STREAM_PLAYBACK, playbackError) &&
        config_.outputs) {
        error = playbackError;
        return false;
    }
    if (!capture_.isOpen() && !playback_.isOpen()) {
        // When neither device opened, the playback error is reported if there is one.
        error = !playbackError.empty() ? playbackError : captureError;
        return false;
    }
    if (capture_.isOpen() && !chooseLayout(capture_, config_.inputs, config_.captureFormat, error))
        return false;
    if (playback_.isOpen() &&
        !chooseLayout(playback_, config_.outputs, config_.playbackFormat, error))
        return false;
    inputs_ = capture_.isOpen() ? static_cast<int32_t>(capture_.channels()) : 0;
    outputs_ = playback_.isOpen() ? static_cast<int32_t>(playback_.channels()) : 0;
    buffers_.setChannels(inputs_, outputs_);

    // When the configured rate isn't accepted, the playback stream (or capture, if only capture is
    // open) names its nearest rate, which the other stream must also accept. For example, 44100 on
    // a device that takes only 48000 becomes 48000.
    if (!rateAccepted(config_.sampleRate)) {
        const AlsaStream& first = playback_.isOpen() ? playback_ : capture_;
        const double nearest = first.nearestRate(static_cast<unsigned>(config_.sampleRate + 0.5));
        if (!rateAccepted(nearest)) {
            error = "the devices share no sample rate near " +
                    std::to_string(static_cast<int>(config_.sampleRate));
            return false;
        }
        rate_.store(nearest);
    }

    // The period ranges of the open streams are intersected, starting from 16 to kMaxFrames, and
    // then rounded inward to powers of two. A device offering 32 to 4000 frames gives 32 to 2048.
    int64_t periodMin = kMinimumPeriod, periodMax = kMaxFrames;
    for (const AlsaStream* stream : {&capture_, &playback_}) {
        AlsaStream::Range range;
        if (!stream->isOpen() || !stream->range(range)) continue;
        periodMin = std::max<int64_t>(periodMin, static_cast<int64_t>(range.periodMin));
        periodMax = std::min<int64_t>(periodMax, static_cast<int64_t>(range.periodMax));
    }
    bufferMin_ = powerOfTwoAtLeast(periodMin);
    bufferMax_ = powerOfTwoAtMost(periodMax);
    if (bufferMin_ > bufferMax_) {
        error = "the device's periods (" + std::to_string(periodMin) + " to " +
                std::to_string(periodMax) + " frames) don't fit the host's buffers";
        return false;
    }
    // For example, bufferSize 300 gives 256, then clamped into bufferMin_ to bufferMax_.
    bufferPreferred_ = std::clamp(powerOfTwoAtMost(config_.bufferSize), bufferMin_, bufferMax_);
    return true;
}

void AlsaDriver::getDriverName(char* name) {
    if (name != nullptr) copyText(name, 32, config_.name);
}

int32_t AlsaDriver::getDriverVersion() {
    return kDriverVersion;
}

int32_t AlsaDriver::getChannels(int32_t* inputs, int32_t* outputs) {
    if (inputs == nullptr || outputs == nullptr) return kInvalidArgument;
    *inputs = inputs_;
    *outputs = outputs_;
    return 0;
}

int32_t AlsaDriver::getLatencies(int32_t* input, int32_t* output) {
    if (input == nullptr || output == nullptr) return kInvalidArgument;
    // For example, a preferred 256 with 2 periods gives 256 in and 256 out.
    if (bufferSize_.load() == 0) {
        // What the preferred size would give: one period in, the rest of the buffer out.
        *input = bufferPreferred_;
        *output = bufferPreferred_ * (config_.periods - 1);
        return 0;
    }
    *input = inputLatency_.load();
    *output = outputLatency_.load();
    return 0;
}

int32_t AlsaDriver::getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                  int32_t* granularity) {
    if (minimum == nullptr || maximum == nullptr || preferred == nullptr || granularity == nullptr)
        return kInvalidArgument;
    *minimum = bufferMin_;
    *maximum = bufferMax_;
    *preferred = bufferPreferred_;
    *granularity = -1;
    return 0;
}

bool AlsaDriver::rateAccepted(double rate) const {
    // !(rate >= 1.0) also rejects NaN, and the round-trip through unsigned rejects fractions, so
    // 44100.5 is refused. At least one device must be open, and each open one must accept the
    // rate.
    if (!(rate >= 1.0) || rate > 4.0e6 || rate != static_cast<double>(static_cast<unsigned>(rate)))
        return false;
    const auto whole = static_cast<unsigned>(rate);
    if (!capture_.isOpen() && !playback_.isOpen()) return false;
    return (!capture_.isOpen() || capture_.supportsRate(whole)) &&
           (!playback_.isOpen() || playback_.supportsRate(whole));
}

int32_t AlsaDriver::canSampleRate(double rate) {
    std::lock_guard lock(apiMutex_);
    return rateAccepted(rate) ? 0 : kNotSupported;
}

int32_t AlsaDriver::getSampleRate(double* rate) {
    if (rate == nullptr) return kInvalidArgument;
    *rate = rate_.load();
    return 0;
}

// An unchanged rate returns at once. Without buffers the rate is only stored for the next
// configureStreams. With buffers, streaming stops and both streams are configured again. On
// failure the previous rate is restored and configured again with its result ignored, streaming
// restarts if it was running, and the failure is returned.
int32_t AlsaDriver::setSampleRate(double rate) {
    std::lock_guard lock(apiMutex_);
    if (!rateAccepted(rate)) {
        char text[80];
        std::snprintf(text, sizeof text, "the device can't run at %.0f Hz", rate);
        return fail(kNotSupported, text);
    }
    if (rate == rate_.load()) return 0;
    const double previous = rate_.load();
    rate_.store(rate);
    if (bufferSize_.load() == 0) return 0;
    // Existing buffers keep their size; the device is set up again at the new rate.
    const bool wasRunning = running_.load();
    stopLocked();
    std::string error;
    if (!configureStreams(error)) {
        rate_.store(previous);
        std::string ignored;
        configureStreams(ignored);
        if (wasRunning) startLocked();
        return fail(kDeviceFailure, error);
    }
    // A restart uses the new configuration; its result becomes the call's result.
    return wasRunning ? startLocked() : 0;
}

int32_t AlsaDriver::getClockSources(ClockSourceRecord* sources, int32_t* count) {
    return plugin::describeClockSources(sources, count, 1, 0, "Device clock");
}

int32_t AlsaDriver::setClockSource(int32_t index) {
    const auto refusal = plugin::checkClockSource(index, 1);
    return refusal ? fail(kInvalidArgument, *refusal) : 0;
}

int32_t AlsaDriver::getSamplePosition(WideValue* position, WideValue* timeStamp) {
    return position_.answer(position, timeStamp, running_.load());
}

int32_t AlsaDriver::getChannelInfo(ChannelInfoRecord* info) {
    // Each channel's sample type comes from the stream of its direction.
    const auto refusal = plugin::describeChannel(info, inputs_, outputs_, buffers_, [&](bool input, int32_t) {
        return (input ? capture_ : playback_).format().sampleType;
    });
    return refusal ? fail(kInvalidArgument, *refusal) : 0;
}

// Reads rate_ and bufferSize_, so both must be set before the call. Any earlier link is dropped
// first and made again only after every open stream has configured; a failing stream returns with
// the link left off. The output latency is the playback buffer minus one period: a 512-frame
// buffer with 256-frame periods gives 256.
bool AlsaDriver::configureStreams(std::string& error) {
    const auto rate = static_cast<unsigned>(rate_.load());
    const auto period = static_cast<snd_pcm_uframes_t>(bufferSize_.load());
    const auto periods = static_cast<unsigned>(config_.periods);
    if (linked_) snd_pcm_unlink(capture_.handle());
    linked_ = false;
    for (AlsaStream* stream : {&capture_, &playback_})
        if (stream->isOpen() && !stream->configure(rate, period, periods, error)) return false;
    // Linked, both directions start and stop as one; devices on different cards can't be.
    if (capture_.isOpen() && playback_.isOpen())
        linked_ = snd_pcm_link(capture_.handle(), playback_.handle()) == 0;
    inputLatency_.store(static_cast<int32_t>(period));
    outputLatency_.store(playback_.isOpen()
                             ? static_cast<int32_t>(playback_.bufferFrames() - period)
                             : static_cast<int32_t>(period));
    return true;
}

// Every check runs before anything is touched, so a refused call leaves existing buffers and
// streaming as they were. After that, any earlier buffers are stopped and freed, so a second call
// replaces them.
int32_t AlsaDriver::createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                  const DriverCallbacks* callbacks) {
    std::lock_guard lock(apiMutex_);
    if (auto refusal = plugin::checkRequestList(infos, count))
        return fail(kInvalidArgument, *refusal);
    if (auto refusal = plugin::checkCallbacks(callbacks)) return fail(kInvalidArgument, *refusal);
    if (!capture_.isOpen() && !playback_.isOpen())
        return fail(kInvalidState, "createBuffers: the device is not open");
    if (!isPowerOfTwo(bufferSize) || bufferSize < bufferMin_ || bufferSize > bufferMax_)
        return fail(kInvalidArgument, "buffer size " + std::to_string(bufferSize) +
                                          " not allowed (powers of two from " +
                                          std::to_string(bufferMin_) + " to " +
                                          std::to_string(bufferMax_) + ")");
    plugin::RequestedChannels requested;
    if (auto refusal = plugin::checkChannels(infos, count, inputs_, outputs_, &requested))
        return fail(kInvalidArgument, *refusal);

    stopLocked();
    freeBuffersLocked();
    // Stored before configureStreams, which reads it. Set back to 0 on each failure below, so the
    // driver reports having no buffers.
    bufferSize_.store(bufferSize);
    std::string error;
    if (!configureStreams(error)) {
        bufferSize_.store(0);
        return fail(kDeviceFailure, error);
    }

    // Bytes per sample come from the chosen format of the channel's direction.
    const auto sampleWidth = [this](bool input, int32_t) {
        return (input ? capture_ : playback_).format().bytes;
    };
    if (!buffers_.allocate(infos, count, bufferSize, std::move(requested), sampleWidth)) {
        bufferSize_.store(0);
        return fail(kOutOfMemory, plugin::kOutOfMemoryText);
    }
    // Callbacks are stored last, only once buffers exist.
    host_.set(*callbacks);
    return 0;
}

int32_t AlsaDriver::disposeBuffers() {
    std::lock_guard lock(apiMutex_);
    if (bufferSize_.load() == 0) return fail(kInvalidState, "disposeBuffers: no buffers");
    stopLocked();
    freeBuffersLocked();
    return 0;
}

// bufferSize_ 0 is the "no buffers" mark that start, getLatencies, setSampleRate and
// disposeBuffers check.
void AlsaDriver::freeBuffersLocked() {
    buffers_.clear();
    host_.clear();
    bufferSize_.store(0);
}

int32_t AlsaDriver::start() {
    std::lock_guard lock(apiMutex_);
    return startLocked();
}

// Drop followed by prepare resets each stream from whatever state it was in, before the prefill
// and start.
bool AlsaDriver::startDevices() {
    for (AlsaStream* stream : {&capture_, &playback_}) {
        if (!stream->isOpen()) continue;
        snd_pcm_drop(stream->handle());
        if (snd_pcm_prepare(stream->handle()) < 0) return false;
    }
    // A full playback buffer ahead: while one period is captured the device plays the one
    // before, and the host's output for it joins the queue behind the rest.
    if (playback_.isOpen() && !playback_.prefill()) return false;
    // Linked streams start together, so starting capture starts both. Unlinked, playback starts
    // first.
    if (linked_) return snd_pcm_start(capture_.handle()) == 0;
    if (playback_.isOpen() && snd_pcm_start(playback_.handle()) < 0) return false;
    if (capture_.isOpen() && snd_pcm_start(capture_.handle()) < 0) return false;
    return true;
}

// A thread left by a stop from inside a buffer switch is joined here. If start is called on that
// thread itself, it is refused, because a thread can't join itself.
int32_t AlsaDriver::startLocked() {
    if (running_.load()) return 0;
    if (bufferSize_.load() == 0) return fail(kInvalidState, "start: no buffers");
    if (streamThread_.joinable()) {
        if (streamThread_.get_id() == std::this_thread::get_id())
            return fail(kInvalidState, "start: called from inside a buffer switch");
        streamThread_.join();
    }
    // The stream thread works from this copy of the callbacks, taken once per start.
    streamCallbacks_ = host_.current().value_or(DriverCallbacks{});
    if (!startDevices()) return fail(kDeviceFailure, "start: the device doesn't start");
    // The position is reset and stopRequested_ cleared before running_ is set and the thread
    // begins.
    position_.publish(0, monotonicNanoseconds());
    stopRequested_.store(false);
    running_.store(true);
    try {
        streamThread_ = std::thread(&AlsaDriver::runStream, this);
    } catch (...) {
        running_.store(false);
        return fail(kOutOfMemory, "start: no stream thread");
    }
    if (!config_.stats.empty()) {
        {
            std::lock_guard statsLock(statsWakeMutex_);
            statsStop_ = false;
        }
        try {
            statsThread_ = std::thread(&AlsaDriver::runStatistics, this);
        } catch (...) {
            // Statistics are a convenience; streaming goes on without them.
        }
    }
    return 0;
}

int32_t AlsaDriver::stop() {
    std::lock_guard lock(apiMutex_);
    stopLocked();
    return 0;
}

// Sets stopRequested_ and wakes a stream thread that may be blocked on the output-ready futex,
// then joins it unless called from that thread. The statistics thread is always stopped.
// Statistics are written only when streaming had been running, though callers such as
// createBuffers call this when it isn't.
void AlsaDriver::stopLocked() {
    const bool wasRunning = running_.load();
    stopRequested_.store(true, std::memory_order_release);
    syscall(SYS_futex, outputNotices_.word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    // A stop from inside a buffer switch can't wait for its own thread; the next start, stop,
    // buffer change or release does.
    const bool fromStreamThread = streamThread_.get_id() == std::this_thread::get_id();
    if (!fromStreamThread && streamThread_.joinable()) streamThread_.join();
    running_.store(false);
    // On the stream thread the devices are not dropped here; the next start's startDevices drops
    // them.
    if (!fromStreamThread)
        for (AlsaStream* stream : {&capture_, &playback_})
            if (stream->isOpen()) snd_pcm_drop(stream->handle());
    if (statsThread_.joinable()) {
        {
            std::lock_guard statsLock(statsWakeMutex_);
            statsStop_ = true;
        }
        statsWake_.notify_all();
        statsThread_.join();
    }
    if (wasRunning) writeStats();
}

int32_t AlsaDriver::controlPanel() {
    return kNotSupported;
}

int32_t AlsaDriver::future(int32_t, void*) {
    return kNotSupported;
}

// Returns kNotSupported when the setting turns notices off. While streaming, each notice is
// counted and wakes one waiter on the futex word. When not running it returns 0 and does nothing.
int32_t AlsaDriver::outputReady() {
    if (!config_.takesOutputReady) return kNotSupported;
    if (running_.load()) {
        noticesWhileRunning_.fetch_add(1, std::memory_order_relaxed);
        outputNotices_.take();
        syscall(SYS_futex, outputNotices_.word(), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
    }
    return 0;
}

// Writes the statistics about once a second. The predicate wait lets stopLocked end the wait at
// once, and the lock is released while writing so stopLocked can set statsStop_ meanwhile.
void AlsaDriver::runStatistics() {
    std::unique_lock lock(statsWakeMutex_);
    while (!statsStop_) {
        statsWake_.wait_for(lock, std::chrono::seconds(1), [this] { return statsStop_; });
        if (statsStop_) break;
        lock.unlock();
        writeStats();
        lock.lock();
    }
}

// Writes a .new file and renames it over the statistics path, so readers see either the old file
// or the whole new one; if fclose fails, the old file stays. statsMutex_ serialises the statistics
// thread, stopLocked and the destructor.
void AlsaDriver::writeStats() {
    if (config_.stats.empty()) return;
    std::lock_guard lock(statsMutex_);
    const std::string temporary = config_.stats + ".new";
    FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) return;
    std::fprintf(file,
                 "cycles %llu\nxruns %llu\nlate %llu\nnotices %llu\nposition %llu\nrate %.0f\n"
                 "running %d\nrealtime %d\n",
                 static_cast<unsigned long long>(cycles_.load()),
                 static_cast<unsigned long long>(xruns_.load()),
                 static_cast<unsigned long long>(lateCycles_.load()),
                 static_cast<unsigned long long>(noticesWhileRunning_.load()),
                 static_cast<unsigned long long>(position_.frames()), rate_.load(),
                 running_.load() ? 1 : 0, realtime_.load() ? 1 : 0);
    const bool written = std::fclose(file) == 0;
    if (written) std::rename(temporary.c_str(), config_.stats.c_str());
}

}  // namespace zavo::alsa
