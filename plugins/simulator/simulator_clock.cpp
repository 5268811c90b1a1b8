// The clock thread: one cycle per buffer period, on absolute deadlines of CLOCK_MONOTONIC
// (deadline n = base + n * period), so that the cycle count never drifts from elapsed time.

#include <chrono>
#include <cmath>
#include <cstring>

#include "platform/monotonic_clock.h"
#include "platform/realtime_scheduling.h"
#include "plugins/simulator/sample_codec.h"
#include "plugins/simulator/simulator_driver.h"

namespace zavo::simulator {

namespace {

constexpr double kSineAmplitude = 0.5;
constexpr double kSineBaseFrequency = 440.0;
constexpr int kRampSteps = 256;

// libstdc++'s steady_clock reads CLOCK_MONOTONIC, so its time points are our deadlines.
std::chrono::steady_clock::time_point asTimePoint(int64_t nanoseconds) {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(nanoseconds));
}

double sineValue(int32_t channel, uint64_t frame, double rate) {
    // Integer frequency times integer frame is exact in a double, so the phase stays exact
    // however long the clock runs.
    double frequency = kSineBaseFrequency * (channel + 1);
    double cycles = std::fmod(frequency * static_cast<double>(frame), rate) / rate;
    return kSineAmplitude * std::sin(2.0 * M_PI * cycles);
}

double rampValue(int32_t channel, uint64_t frame) {
    uint64_t step = (frame + static_cast<uint64_t>(channel)) % kRampSteps;
    return -1.0 + static_cast<double>(step) / (kRampSteps / 2);
}

}  // namespace

thread_local const SimulatorDriver* SimulatorDriver::clockOfThread_ = nullptr;

void SimulatorDriver::runClock() {
    clockOfThread_ = this;
    // Refused, the clock runs at normal priority and shows any lateness in its statistics.
    tryRealtimeScheduling(config_.realtimePriority);
    const int32_t frames = bufferSize_.load();
    double rate = rate_.load();
    double period = frames * 1e9 / rate;
    // Time starts when the thread does, so a slow thread start doesn't drop the first cycle.
    int64_t base = monotonicNanoseconds();
    uint64_t basePosition = 0;
    int64_t n = 0;  // deadlines since base
    uint64_t cycleInRun = 0;
    bool markedLate = false;
    outputNotices_.restart();

    for (;;) {
        int64_t deadline = base + std::llround(n * period);
        {
            std::unique_lock lock(clockMutex_);
            clockWake_.wait_until(lock, asTimePoint(deadline), [&] { return stopRequested_; });
            if (stopRequested_) break;
        }
        // Woken more than a period late: the cycles whose deadlines passed meanwhile are
        // dropped, as a device that kept running would have done.
        int64_t behind = static_cast<int64_t>((monotonicNanoseconds() - deadline) / period);
        if (behind >= 1) {
            if (!markedLate) lateCycles_.fetch_add(1, std::memory_order_relaxed);
            skippedCycles_.fetch_add(static_cast<uint64_t>(behind), std::memory_order_relaxed);
            n += behind;
            deadline = base + std::llround(n * period);
        }
        markedLate = false;

        uint64_t position = basePosition + static_cast<uint64_t>(n) * static_cast<uint64_t>(frames);
        runCycle(cycleInRun++, position, deadline);

        double newRate = rate_.load();
        if (newRate != rate) {
            rate = newRate;
            period = frames * 1e9 / rate;
            base = deadline;
            basePosition = position;
            n = 0;
        }
        ++n;
        // The host still held the previous cycle when this one was due.
        if (monotonicNanoseconds() > base + std::llround(n * period)) {
            lateCycles_.fetch_add(1, std::memory_order_relaxed);
            overranCycles_.fetch_add(1, std::memory_order_relaxed);
            markedLate = true;
        }
    }
}

void SimulatorDriver::runCycle(uint64_t cycleInRun, uint64_t position, int64_t stamp) {
    const int half = static_cast<int>(cycleInRun & 1);
    // What the host wrote in the previous cycle: read before this cycle's switch, which hands
    // the host the other half, so that late output-ready replies still land.
    const bool haveOutput =
        cycleInRun > 0 && (config_.input == InputMode::loopback || capture_.isOpen());
    if (haveOutput) readOutputs(1 - half);
    fillInputs(half, position, haveOutput);
    position_.publish(position, stamp);
    callBufferSwitch(half, position, stamp, cycleInRun);
    cycles_.fetch_add(1, std::memory_order_relaxed);
    if (haveOutput && capture_.isOpen())
        capture_.write(captureFrames_.data(), bufferSize_.load(std::memory_order_relaxed));
}

void SimulatorDriver::readOutputs(int half) {
    // Without the notice for the latest switch the host may still be writing: the outputs
    // read before are played (and recorded) again, as a device plays a buffer not refilled.
    if (hostGivesNotices_.load(std::memory_order_relaxed) && !outputNotices_.handedOver()) return;
    const size_t frames = static_cast<size_t>(bufferSize_.load(std::memory_order_relaxed));
    const size_t outputs = static_cast<size_t>(config_.outputs);
    const bool capturing = !captureFrames_.empty();
    const std::vector<plugin::ChannelBuffer>& buffers = buffers_.outputs();
    for (size_t a = 0; a < buffers.size(); ++a) {
        const plugin::ChannelBuffer& b = buffers[a];
        const int32_t sampleType = config_.outputTypes[static_cast<size_t>(b.channel)];
        const uint8_t* samples = b.half[half];
        double* decoded = decodedOutput_.data() + a * frames;
        for (size_t j = 0; j < frames; ++j) {
            decoded[j] = decodeSample(samples + j * static_cast<size_t>(b.bytes), sampleType);
            if (capturing)
                captureFrames_[j * outputs + static_cast<size_t>(b.channel)] =
                    static_cast<float>(decoded[j]);
        }
    }
}

void SimulatorDriver::fillInputs(int half, uint64_t position, bool haveLoopback) {
    const size_t frames = static_cast<size_t>(bufferSize_.load(std::memory_order_relaxed));
    const double rate = rate_.load(std::memory_order_relaxed);
    for (const plugin::ChannelBuffer& b : buffers_.inputs()) {
        const int32_t sampleType = config_.inputTypes[static_cast<size_t>(b.channel)];
        uint8_t* samples = b.half[half];
        const size_t step = static_cast<size_t>(b.bytes);
        const double* looped = nullptr;
        if (config_.input == InputMode::loopback && haveLoopback) {
            const int32_t a = buffers_.outputIndex(b.channel);
            if (a >= 0) looped = decodedOutput_.data() + static_cast<size_t>(a) * frames;
        }
        if ((config_.input == InputMode::silence ||
             (config_.input == InputMode::loopback && looped == nullptr)) ||
            !isKnownSampleType(sampleType)) {
            std::memset(samples, 0, frames * step);
            continue;
        }
        for (size_t j = 0; j < frames; ++j) {
            double value;
            switch (config_.input) {
                case InputMode::sine:
                    value = sineValue(b.channel, position + j, rate);
                    break;
                case InputMode::ramp:
                    value = rampValue(b.channel, position + j);
                    break;
                default:
                    value = looped[j];
                    break;
            }
            encodeSample(value, sampleType, samples + j * step);
        }
    }
}

void SimulatorDriver::callBufferSwitch(int half, uint64_t position, int64_t stamp,
                                       uint64_t cycleInRun) {
    const DriverCallbacks& host = clockCallbacks_;
    outputNotices_.switchBegins();
    // The driver's own part of the record: the rate and the cycle number of this run.
    plugin::switchBuffers(host, half, config_.timeInfo, [&] {
        return plugin::timeRecord(position, stamp, rate_.load(std::memory_order_relaxed),
                                  cycleInRun);
    });
    outputNotices_.switchEnded();
    if (config_.noticeWaitsForSwitch) {
        {
            std::lock_guard lock(clockMutex_);
            ++switchesReturned_;
        }
        switchReturned_.notify_all();
    }
}

}  // namespace zavo::simulator
