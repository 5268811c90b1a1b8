/*
 * Implements the driver slots of the simulated device. Lifecycle slots take apiMutex_ and share
 * stopLocked and freeBuffersLocked, so buffers are only reallocated or freed after the clock
 * thread has been told to stop and, unless the call comes from that thread, joined. createBuffers
 * must come before start, which refuses while bufferSize_ is 0. start copies the host callbacks
 * for the clock thread and launches runClock. Query slots answer from the fixed configuration and
 * a few atomics. outputReady counts notices and can be made to block until the clock thread's next
 * buffer switch returns.
 */
#include "plugins/simulator/simulator_driver.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "platform/monotonic_clock.h"
#include "plugins/common/channel_info.h"
#include "plugins/common/clock_sources.h"
#include "plugins/simulator/sample_codec.h"

namespace zavo::simulator {

using plugin::copyText;

namespace {

constexpr int32_t kDriverVersion = 1;

}  // namespace

// The starting rate is the configured sampleRate, which need not appear in the rates list.
SimulatorDriver::SimulatorDriver(SimulatorConfig config)
    : config_(std::move(config)), rate_(config_.sampleRate) {
    buffers_.setChannels(config_.inputs, config_.outputs);
}

// The clock is stopped and buffers freed first, so no cycle can touch the capture file or the
// counters while the control thread is stopped and the file is closed.
SimulatorDriver::~SimulatorDriver() {
    {
        std::lock_guard lock(apiMutex_);
        stopLocked();
        freeBuffersLocked();
    }
    stopControl();
    capture_.close();
    writeStats();
}

// With failInit set, init reports failure and the control thread is never started.
int32_t SimulatorDriver::init(uint32_t) {
    if (!config_.failInit.empty()) {
        fail(kDeviceFailure, config_.failInit);
        return 0;
    }
    startControl();
    return 1;
}

void SimulatorDriver::getDriverName(char* name) {
    if (name != nullptr) copyText(name, 32, config_.name);
}

int32_t SimulatorDriver::getDriverVersion() {
    return kDriverVersion;
}

int32_t SimulatorDriver::start() {
    std::lock_guard lock(apiMutex_);
    // A second start while running is answered with success and changes nothing.
    if (running_.load()) return 0;
    if (bufferSize_.load() == 0) return fail(kInvalidState, "start: no buffers");
    if (config_.failStart) return fail(kDeviceFailure, "start refused (failStart)");
    if (!config_.capture.empty() && !capture_.isOpen() && config_.outputs > 0) {
        std::string reason;
        // The file is opened only if not already open, and it stays open across stop and start
        // until destruction, so it keeps the rate of the start that opened it. The +0.5 rounds:
        // 44100.4 becomes 44100.
        if (!capture_.open(config_.capture, config_.outputs, static_cast<int>(rate_.load() + 0.5),
                           reason))
            return fail(kFileFailure, "capture: " + reason);
    }
    // A clock thread that stopped itself from inside a callback still needs its join.
    if (clockThread_.joinable()) {
        // std::thread::join on the calling thread throws, so a start made from inside a callback
        // is refused instead.
        if (clockThread_.get_id() == std::this_thread::get_id())
            return fail(kInvalidState, "start: called from inside a buffer switch");
        clockThread_.join();
    }
    // The clock thread reads this copy, and an empty set when no callbacks are registered.
    clockCallbacks_ = host_.current().value_or(DriverCallbacks{});
    {
        std::lock_guard clockLock(clockMutex_);
        // Reset under clockMutex_, the same mutex that guards stopRequested_ for the clock thread
        // and for outputReady's wait.
        stopRequested_ = false;
    }
    position_.publish(0, monotonicNanoseconds());
    // A device starts by playing silence until the host has written something.
    std::fill(decodedOutput_.begin(), decodedOutput_.end(), 0.0);
    std::fill(captureFrames_.begin(), captureFrames_.end(), 0.0f);
    // Set before the thread exists so runClock sees it; reverted if thread creation throws.
    running_.store(true);
    try {
        clockThread_ = std::thread(&SimulatorDriver::runClock, this);
    } catch (...) {
        running_.store(false);
        return fail(kOutOfMemory, "start: no clock thread");
    }
    return 0;
}

int32_t SimulatorDriver::stop() {
    std::lock_guard lock(apiMutex_);
    return stopLocked();
}

// Always returns 0. The flag is raised under clockMutex_, and both condition variables are
// notified, so neither a sleeping clock thread nor an outputReady waiter stays blocked.
int32_t SimulatorDriver::stopLocked() {
    bool wasRunning = running_.load();
    {
        std::lock_guard clockLock(clockMutex_);
        stopRequested_ = true;
    }
    clockWake_.notify_all();
    switchReturned_.notify_all();
    // A stop from inside a callback can't wait for its own thread; the next start, stop,
    // buffer change or release does.
    bool fromClockThread = clockThread_.get_id() == std::this_thread::get_id();
    if (!fromClockThread && clockThread_.joinable()) clockThread_.join();
    running_.store(false);
    if (!wasRunning) return 0;
    // The capture flush is skipped on the clock thread, but stats are still written once per run
    // that was actually running.
    if (!fromClockThread) capture_.flush();
    writeStats();
    return 0;
}

int32_t SimulatorDriver::getChannels(int32_t* inputs, int32_t* outputs) {
    if (inputs == nullptr || outputs == nullptr) return kInvalidArgument;
    *inputs = config_.inputs;
    *outputs = config_.outputs;
    return 0;
}

int32_t SimulatorDriver::getLatencies(int32_t* input, int32_t* output) {
    if (input == nullptr || output == nullptr) return kInvalidArgument;
    int32_t size = bufferSize_.load();
    // Before buffers exist, the preferred size stands in, for example 256 for both directions.
    if (size == 0) size = config_.bufferPreferred;
    *input = config_.inputLatency.value_or(size);
    *output = config_.outputLatency.value_or(size);
    return 0;
}

int32_t SimulatorDriver::getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                       int32_t* granularity) {
    if (minimum == nullptr || maximum == nullptr || preferred == nullptr || granularity == nullptr)
        return kInvalidArgument;
    *minimum = config_.bufferMin;
    *maximum = config_.bufferMax;
    *preferred = config_.bufferPreferred;
    *granularity = config_.bufferGranularity;
    return 0;
}

bool SimulatorDriver::rateAccepted(double rate) const {
    // Uses exact equality on doubles: 48000.0 matches the default list, 48000.5 does not.
    return std::find(config_.rates.begin(), config_.rates.end(), rate) != config_.rates.end();
}

int32_t SimulatorDriver::canSampleRate(double rate) {
    return rateAccepted(rate) ? 0 : kNotSupported;
}

int32_t SimulatorDriver::getSampleRate(double* rate) {
    if (rate == nullptr) return kInvalidArgument;
    *rate = rate_.load();
    return 0;
}

int32_t SimulatorDriver::setSampleRate(double rate) {
    if (!rateAccepted(rate)) {
        char text[64];
        std::snprintf(text, sizeof text, "rate %.0f not accepted", rate);
        return fail(kNotSupported, text);
    }
    // A running clock picks the new period up at its next cycle.
    rate_.store(rate);
    return 0;
}

int32_t SimulatorDriver::getClockSources(ClockSourceRecord* sources, int32_t* count) {
    return plugin::describeClockSources(sources, count, config_.clockSources, clockSource_.load(),
                                        "Internal");
}

int32_t SimulatorDriver::setClockSource(int32_t index) {
    if (const auto refusal = plugin::checkClockSource(index, config_.clockSources))
        return fail(kInvalidArgument, *refusal);
    clockSource_.store(index);
    return 0;
}

int32_t SimulatorDriver::getSamplePosition(WideValue* position, WideValue* timeStamp) {
    // Passes running_ so the answer can reflect whether a run is in progress.
    return position_.answer(position, timeStamp, running_.load());
}

int32_t SimulatorDriver::getChannelInfo(ChannelInfoRecord* info) {
    const auto refusal = plugin::describeChannel(
        info, config_.inputs, config_.outputs, buffers_,
        [&](bool input, int32_t c) {
            return (input ? config_.inputTypes : config_.outputTypes)[static_cast<size_t>(c)];
        },
        {"Input", "Output"});
    return refusal ? fail(kInvalidArgument, *refusal) : 0;
}

bool SimulatorDriver::validBufferSize(int32_t size) const {
    // The size <= 0 test also keeps 0 away from the bit test below. With bufferMin 32 and
    // bufferMax 8192 under granularity -1, 256 passes (256 & 255 is 0) and 96 fails. Under
    // granularity 32, 96 passes ((96 - 32) % 32 is 0) and 100 fails. Under 0, any size in range
    // passes.
    if (size <= 0 || size < config_.bufferMin || size > config_.bufferMax) return false;
    if (config_.bufferGranularity == -1) return (size & (size - 1)) == 0;
    if (config_.bufferGranularity > 0)
        return (size - config_.bufferMin) % config_.bufferGranularity == 0;
    return true;
}

// Every check runs before stopLocked, so a refused call leaves the current buffers and any running
// clock untouched.
int32_t SimulatorDriver::createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                       const DriverCallbacks* callbacks) {
    std::lock_guard lock(apiMutex_);
    if (auto refusal = plugin::checkRequestList(infos, count))
        return fail(kInvalidArgument, *refusal);
    if (config_.failCreateBuffers)
        return fail(kDeviceFailure, "createBuffers refused (failCreateBuffers)");
    if (auto refusal = plugin::checkCallbacks(callbacks)) return fail(kInvalidArgument, *refusal);
    if (!validBufferSize(bufferSize))
        return fail(kInvalidArgument, "buffer size " + std::to_string(bufferSize) + " not allowed");
    plugin::RequestedChannels requested;
    if (auto refusal =
            plugin::checkChannels(infos, count, config_.inputs, config_.outputs, &requested))
        return fail(kInvalidArgument, *refusal);

    stopLocked();
    freeBuffersLocked();

    const auto outputs =
        static_cast<size_t>(std::count(requested.outputs.begin(), requested.outputs.end(), 1));
    try {
        decodedOutput_.assign(outputs * static_cast<size_t>(bufferSize), 0.0);
        captureFrames_.assign(config_.capture.empty() ? 0
                                                      : static_cast<size_t>(bufferSize) *
                                                            static_cast<size_t>(config_.outputs),
                              0.0f);
    } catch (const std::bad_alloc&) {
        decodedOutput_.clear();
        captureFrames_.clear();
        return fail(kOutOfMemory, plugin::kOutOfMemoryText);
    }
    const auto sampleWidth = [this](bool input, int32_t channel) {
        return sampleBytes(
            (input ? config_.inputTypes : config_.outputTypes)[static_cast<size_t>(channel)]);
    };
    // On failure both vectors are cleared again; bufferSize_ is already 0 from freeBuffersLocked,
    // so no buffers are reported.
    if (!buffers_.allocate(infos, count, bufferSize, std::move(requested), sampleWidth)) {
        decodedOutput_.clear();
        captureFrames_.clear();
        return fail(kOutOfMemory, plugin::kOutOfMemoryText);
    }
    // bufferSize_ is stored last, and its non-zero value is what start and disposeBuffers test as
    // "buffers exist".
    host_.set(*callbacks);
    bufferSize_.store(bufferSize);
    return 0;
}

int32_t SimulatorDriver::disposeBuffers() {
    std::lock_guard lock(apiMutex_);
    if (bufferSize_.load() == 0) return fail(kInvalidState, "disposeBuffers: no buffers");
    stopLocked();
    freeBuffersLocked();
    return 0;
}

void SimulatorDriver::freeBuffersLocked() {
    buffers_.clear();
    decodedOutput_.clear();
    captureFrames_.clear();
    host_.clear();
    bufferSize_.store(0);
}

int32_t SimulatorDriver::controlPanel() {
    return 0;
}

int32_t SimulatorDriver::future(int32_t selector, void*) {
    auto it = config_.futureAnswers.find(selector);
    // Selectors without a future.N setting get kNotSupported; configured ones return the stored
    // answer.
    return it == config_.futureAnswers.end() ? kNotSupported : it->second;
}

int32_t SimulatorDriver::outputReady() {
    if (!config_.takesOutputReady) return kNotSupported;
    // Set even while stopped, so the host counts as a notice-giving host from its first call
    // onward.
    hostGivesNotices_.store(true, std::memory_order_relaxed);
    if (running_.load()) {
        notices_.fetch_add(1, std::memory_order_relaxed);
        outputNotices_.take();
        // Only waits on a thread other than this driver's clock thread; a notice sent from inside
        // a buffer switch would otherwise wait for its own return.
        if (config_.noticeWaitsForSwitch && clockOfThread_ != this) {
            std::unique_lock lock(clockMutex_);
            const uint64_t seen = switchesReturned_;
            // Wakes when the switch counter moves past the value seen on entry, or when stopLocked
            // raises stopRequested_ and notifies.
            switchReturned_.wait(lock, [&] { return switchesReturned_ != seen || stopRequested_; });
        }
    }
    return 0;
}

}  // namespace zavo::simulator
