// The stream thread: one cycle per device period. Each cycle waits for the device (a period
// of capture, or room for one of playback), hands the input to the host with the buffer
// switch, waits for the host's output and queues it for playback.

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/monotonic_clock.h"
#include "platform/realtime_scheduling.h"
#include "plugins/alsa/alsa_driver.h"

namespace zavo::alsa {

namespace {

// Waits on the device are cut into steps of this length so that a stop is seen promptly.
constexpr int kWaitStepMs = 100;

// Sleeps until `deadline` (CLOCK_MONOTONIC), in steps that notice a stop; false on a stop.
template <typename StopFlag>
bool sleepUntil(int64_t deadline, const StopFlag& stop) {
    for (;;) {
        if (stop()) return false;
        const int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0) return true;
        const int64_t step = std::min<int64_t>(left, int64_t{kWaitStepMs} * 1000000);
        timespec pause{static_cast<time_t>(step / 1000000000),
                       static_cast<long>(step % 1000000000)};
        nanosleep(&pause, nullptr);
    }
}

// Copies one channel between a device period (frames of `stride` bytes) and a channel half.
template <int Bytes>
void gather(const uint8_t* frames, size_t stride, uint8_t* channel, size_t count) {
    for (size_t f = 0; f < count; ++f) std::memcpy(channel + f * Bytes, frames + f * stride, Bytes);
}

template <int Bytes>
void scatter(const uint8_t* channel, uint8_t* frames, size_t stride, size_t count) {
    for (size_t f = 0; f < count; ++f) std::memcpy(frames + f * stride, channel + f * Bytes, Bytes);
}

void copyFromFrames(int bytes, const uint8_t* frames, size_t stride, uint8_t* channel,
                    size_t count) {
    switch (bytes) {
        case 2:
            return gather<2>(frames, stride, channel, count);
        case 3:
            return gather<3>(frames, stride, channel, count);
        default:
            return gather<4>(frames, stride, channel, count);
    }
}

void copyToFrames(int bytes, const uint8_t* channel, uint8_t* frames, size_t stride, size_t count) {
    switch (bytes) {
        case 2:
            return scatter<2>(channel, frames, stride, count);
        case 3:
            return scatter<3>(channel, frames, stride, count);
        default:
            return scatter<4>(channel, frames, stride, count);
    }
}

}  // namespace

void AlsaDriver::runStream() {
    // Refused, the thread runs at normal priority and xruns show in the statistics.
    realtime_.store(tryRealtimeScheduling(config_.realtimePriority));
    const auto stopped = [this] { return stopRequested_.load(std::memory_order_acquire); };
    const auto frames = static_cast<uint64_t>(bufferSize_.load());
    uint64_t position = 0;
    int half = 0;
    const double period = static_cast<double>(frames) * 1e9 / rate_.load();
    int64_t paceBase = monotonicNanoseconds();
    int64_t paced = 0;  // cycles since paceBase
    outputNotices_.restart();

    while (!stopped()) {
        if (config_.systemClock) {
            int64_t due = paceBase + static_cast<int64_t>(static_cast<double>(paced) * period);
            const int64_t now = monotonicNanoseconds();
            // Far behind (a stalled host): start counting afresh rather than rush to catch up.
            if (now - due > static_cast<int64_t>(8 * period)) {
                paceBase = due = now;
                paced = 0;
            }
            if (!sleepUntil(due, stopped)) break;
            ++paced;
        }
        // 1. The device's period: captured input, or room for output when there is no input.
        const Transfer waited = capture_.isOpen() ? capture_.transferPeriod(stopped, kWaitStepMs)
                                                  : playback_.waitForPeriod(stopped, kWaitStepMs);
        if (waited == Transfer::stopped) break;
        if (waited != Transfer::done) {
            const AlsaStream& failed = capture_.isOpen() ? capture_ : playback_;
            if (waited == Transfer::failed) return deviceLost(snd_strerror(failed.lastError()));
            recoverFromXrun(failed.lastError());
            continue;
        }
        const int64_t stamp = monotonicNanoseconds();
        const int64_t deadline = noticeDeadline(stamp);

        // 2. The host's cycle.
        readInputs(half);
        position_.publish(position, stamp);
        outputNotices_.switchBegins();
        callBufferSwitch(half, position, stamp);
        outputNotices_.switchEnded();

        // 3. Its output, once the host says it is complete (or at once when the buffer
        // switch itself waits for it), queued behind what the device still holds.
        if (playback_.isOpen()) {
            if (!config_.takesOutputReady || outputNotices_.handedOver() ||
                waitForNotice(outputNotices_.afterSwitch(), deadline)) {
                writeOutputs(half);
            } else if (stopped()) {
                break;
            } else {
                writeSilence();
                lateCycles_.fetch_add(1, std::memory_order_relaxed);
            }
            const Transfer written = playback_.transferPeriod(stopped, kWaitStepMs);
            if (written == Transfer::stopped) break;
            if (written == Transfer::failed) return deviceLost(snd_strerror(playback_.lastError()));
            if (written == Transfer::xrun) recoverFromXrun(playback_.lastError());
        }
        position += frames;
        half ^= 1;
        cycles_.fetch_add(1, std::memory_order_relaxed);
    }
}

void AlsaDriver::recoverFromXrun(int error) {
    xruns_.fetch_add(1, std::memory_order_relaxed);
    // The host counts it with the cycle's dropouts; it answers at once, from any thread.
    if (streamCallbacks_.onDriverMessage != nullptr)
        streamCallbacks_.onDriverMessage(kMessageOverload, 0, nullptr, nullptr);
    for (AlsaStream* stream : {&capture_, &playback_})
        if (stream->isOpen()) stream->recover(error);
    if (!startDevices()) deviceLost("the device does not restart after an xrun");
}

void AlsaDriver::deviceLost(const std::string& text) {
    fail(kDeviceFailure, "ALSA device failed: " + text);
    // The host closes and reopens its driver on a reset request; reopening tells the clients
    // whether the device is still there.
    if (streamCallbacks_.onDriverMessage != nullptr)
        streamCallbacks_.onDriverMessage(kMessageResetRequest, 0, nullptr, nullptr);
}

int64_t AlsaDriver::noticeDeadline(int64_t cycleStart) const {
    if (!playback_.isOpen() || !config_.takesOutputReady) return cycleStart;
    if (config_.outputWaitMs) return cycleStart + int64_t{*config_.outputWaitMs} * 1000000;
    // As long as the queued playback lasts, less a quarter period for writing it.
    const snd_pcm_sframes_t margin = static_cast<snd_pcm_sframes_t>(bufferSize_.load() / 4);
    const snd_pcm_sframes_t queued = playback_.delay() - margin;
    if (queued <= 0) return cycleStart;
    return cycleStart + static_cast<int64_t>(static_cast<double>(queued) * 1e9 / rate_.load());
}

bool AlsaDriver::waitForNotice(uint32_t before, int64_t deadline) {
    std::atomic_ref<uint32_t> word(*outputNotices_.word());
    while (word.load(std::memory_order_acquire) == before) {
        if (stopRequested_.load(std::memory_order_acquire)) return false;
        const int64_t left = deadline - monotonicNanoseconds();
        if (left <= 0) return false;
        const int64_t step = std::min<int64_t>(left, int64_t{kWaitStepMs} * 1000000);
        timespec timeout{static_cast<time_t>(step / 1000000000),
                         static_cast<long>(step % 1000000000)};
        syscall(SYS_futex, outputNotices_.word(), FUTEX_WAIT_PRIVATE, before, &timeout, nullptr,
                0);
    }
    return true;
}

void AlsaDriver::readInputs(int half) {
    if (!capture_.isOpen()) return;
    const size_t count = static_cast<size_t>(bufferSize_.load(std::memory_order_relaxed));
    const int bytes = capture_.format().bytes;
    const size_t stride = capture_.frameBytes();
    for (const plugin::ChannelBuffer& b : buffers_.inputs())
        copyFromFrames(bytes, capture_.frames() + static_cast<size_t>(b.channel) * bytes, stride,
                       b.half[half], count);
}

void AlsaDriver::writeOutputs(int half) {
    const size_t count = static_cast<size_t>(bufferSize_.load(std::memory_order_relaxed));
    const int bytes = playback_.format().bytes;
    const size_t stride = playback_.frameBytes();
    // Channels without a buffer play silence.
    if (buffers_.outputs().size() < static_cast<size_t>(outputs_))
        std::memset(playback_.frames(), 0, count * stride);
    for (const plugin::ChannelBuffer& b : buffers_.outputs())
        copyToFrames(bytes, b.half[half],
                     playback_.frames() + static_cast<size_t>(b.channel) * bytes, stride, count);
}

void AlsaDriver::writeSilence() {
    std::memset(playback_.frames(), 0, playback_.period() * playback_.frameBytes());
}

void AlsaDriver::callBufferSwitch(int half, uint64_t position, int64_t stamp) {
    // The driver's own part of the record: the rate and the xruns so far.
    plugin::switchBuffers(streamCallbacks_, half, config_.timeInfo, [&] {
        return plugin::timeRecord(position, stamp, rate_.load(std::memory_order_relaxed),
                                  xruns_.load(std::memory_order_relaxed));
    });
}

}  // namespace zavo::alsa
