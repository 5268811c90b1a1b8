#include "alsa_pcm/pcm_stream.h"

#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

namespace zavo::alsa_pcm {
namespace {

// A drain that sees no cycle for this long gives up rather than hang.
constexpr auto kDrainStall = std::chrono::seconds(2);

// How late a program that writes at the nominal rate may come with its next frames: players
// that pace themselves by the clock sleep in steps of up to 10 ms (ffmpeg -re writes a
// packet up to 10 ms after its time).
constexpr int64_t kWriterLatenessNs = 10000000;

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int errnoOf(int32_t zavoCode) {
    switch (zavoCode) {
    case ZAVO_E_NO_SERVER:
        return -ENODEV;
    case ZAVO_E_NO_SLOT:
        return -EBUSY;
    case ZAVO_E_TIMEOUT:
        return -ETIMEDOUT;
    case ZAVO_E_INVALID:
        return -EINVAL;
    default:
        return -EIO;
    }
}

// The error ALSA programs expect of a stream in `state`; 0 while it may run.
int errorOf(StreamState state) {
    switch (state) {
    case StreamState::Xrun:
        return -EPIPE;
    case StreamState::Lost:
    case StreamState::RateChanged:
        return -ENODEV;
    default:
        return 0;
    }
}

}  // namespace

int PcmStream::open(const StreamOptions& options, std::unique_ptr<PcmStream>& stream,
                    std::string& error) {
    ZavoClientOptions clientOptions;
    zavo_client_default_options(&clientOptions);
    clientOptions.name = options.clientName.c_str();
    ZavoClient* client = zavo_client_create(&clientOptions);
    if (client == nullptr) {
        error = "cannot create a client";
        return -ENOMEM;
    }
    std::unique_ptr<PcmStream> made(new PcmStream(options, client));
    if (const int err = made->attach(error); err < 0) return err;
    stream = std::move(made);
    return 0;
}

PcmStream::PcmStream(const StreamOptions& options, ZavoClient* client)
    : playback_(options.playback), channels_(options.channels), client_(client) {}

PcmStream::~PcmStream() {
    // Frames the cycle has taken are still on their way to the device; when this client is
    // the server's last, the driver stops as it leaves and would cut them off. An
    // application that dropped its stream once the ring ran empty expects them heard.
    if (const int64_t handOver = lastHandOverNs_.load(); handOver != 0) {
        const int64_t playedAt =
            handOver + (int64_t{deviceLatency_} + 2 * int64_t{cycleFrames_}) * 1000000000 / rate();
        const int64_t wait = std::min<int64_t>(playedAt - monotonicNs(), 1000000000);
        if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
    }
    // Detaches and ends the library's threads: no callback runs after this.
    zavo_client_destroy(client_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

int PcmStream::attach(std::string& error) {
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wakeFd_ < 0) {
        error = "cannot make an event descriptor";
        return -errno;
    }
    zavo_client_set_rate_callback(client_, rateEntry, this);
    zavo_client_set_server_callback(client_, serverEntry, this);
    zavo_client_set_reset_callback(client_, resetEntry, this);
    const auto failed = [&](int32_t code) {
        error = zavo_client_last_error(client_);
        return errnoOf(code);
    };
    if (const int32_t r = zavo_client_attach(client_); r != ZAVO_OK) return failed(r);
    ZavoDriverFacts facts{};
    if (const int32_t r = zavo_client_driver_facts(client_, &facts); r != ZAVO_OK)
        return failed(r);
    rate_.store(static_cast<unsigned>(std::lround(facts.sampleRate)));
    cycleFrames_ = facts.bufferSize;
    deviceLatency_ = playback_ ? facts.outputLatency : facts.inputLatency;
    const int32_t driverChannels = playback_ ? facts.outputChannels : facts.inputChannels;
    if (rate() == 0 || cycleFrames_ <= 0) {
        error = "the server's driver reports no rate or buffer size";
        return -ENODEV;
    }
    if (channels_.size() > static_cast<size_t>(std::max(driverChannels, int32_t{0}))) {
        error = std::string(playback_ ? "playback_channels" : "capture_channels") + " lists " +
                std::to_string(channels_.size()) + " channels; the server's driver has " +
                std::to_string(driverChannels) + (playback_ ? " outputs" : " inputs");
        return -EINVAL;
    }
    if (channels_.empty()) {
        for (int32_t c = 0; c < std::min(driverChannels, int32_t{2}); ++c) channels_.push_back(c);
        if (channels_.empty()) {
            error = std::string("the server's driver has no ") +
                    (playback_ ? "outputs" : "inputs");
            return -ENODEV;
        }
    }
    zavo_client_set_process_callback(client_, processEntry, this);
    const int32_t count = static_cast<int32_t>(channels_.size());
    const int32_t r = playback_
                          ? zavo_client_set_channels(client_, nullptr, 0, channels_.data(), count)
                          : zavo_client_set_channels(client_, channels_.data(), count, nullptr, 0);
    if (r != ZAVO_OK) return failed(r);
    if (const int32_t s = zavo_client_start(client_); s != ZAVO_OK) return failed(s);
    return 0;
}

void PcmStream::fence() { zavo_client_set_process_callback(client_, processEntry, this); }

int PcmStream::stateError() const {
    const int error = errorOf(state_.load());
    return error != 0 ? error : -EBADFD;
}

int PcmStream::configure(uint64_t bufferFrames, uint64_t periodFrames) {
    if (!state_.apply(StreamEvent::Prepare)) return stateError();
    fence();
    ring_.reset(new float[bufferFrames * channels_.size()]());
    bufferFrames_ = bufferFrames;
    boundary_ = bufferFrames;
    const auto cycle = static_cast<uint64_t>(cycleFrames_);
    const uint64_t cushion = cycle + periodFrames +
                             static_cast<uint64_t>(kWriterLatenessNs * rate() / 1000000000);
    leadInCycles_ = static_cast<uint32_t>((cushion + cycle - 1) / cycle);
    return prepare();
}

void PcmStream::setSoftware(uint64_t availMin, bool stopOnXrun, uint64_t boundary) {
    availMin_.store(std::max<uint64_t>(availMin, 1));
    stopOnXrun_.store(stopOnXrun);
    boundary_ = std::max<uint64_t>(boundary, bufferFrames_);
}

int PcmStream::prepare() {
    if (!state_.apply(StreamEvent::Prepare)) return stateError();
    fence();
    appCount_.store(0);
    audioCount_.store(0);
    lastTimeNs_.store(0);
    lastPosition_.store(0);
    emptyCycles_ = 0;
    // An empty playback ring can take frames at once.
    wake();
    return 0;
}

int PcmStream::start() {
    // Before the cycle can see the stream running.
    leadInLeft_.store(playback_ ? leadInCycles_ : 0);
    if (!state_.apply(StreamEvent::Start)) return stateError();
    return 0;
}

int PcmStream::stop() {
    state_.apply(StreamEvent::Stop);
    return 0;
}

int PcmStream::pause(bool enable) {
    if (!state_.apply(enable ? StreamEvent::Pause : StreamEvent::Resume)) return stateError();
    return 0;
}

int PcmStream::drain(bool nonblocking) {
    if (!playback_) return stop();
    StreamState s = state_.load();
    if (s == StreamState::Drained) return 0;
    if (s != StreamState::Draining && !state_.apply(StreamEvent::Drain)) return stateError();
    if (nonblocking) return -EAGAIN;
    const auto nap = std::chrono::microseconds(
        std::clamp<int64_t>(500000LL * cycleFrames_ / rate(), 500, 5000));
    uint64_t seen = cycles_.load();
    auto lastCycle = std::chrono::steady_clock::now();
    for (;;) {
        s = state_.load();
        if (s == StreamState::Drained || s == StreamState::Idle) return 0;
        if (s != StreamState::Draining) return stateError();
        std::this_thread::sleep_for(nap);
        const auto now = std::chrono::steady_clock::now();
        if (const uint64_t c = cycles_.load(); c != seen) {
            seen = c;
            lastCycle = now;
        } else if (now - lastCycle > kDrainStall) {
            state_.apply(StreamEvent::Stop);
            return -EIO;
        }
    }
}

int64_t PcmStream::position() const {
    if (const int error = errorOf(state_.load()); error != 0) return error;
    return static_cast<int64_t>(audioCount_.load(std::memory_order_acquire) % boundary_);
}

int64_t PcmStream::delay() const {
    const StreamState s = state_.load();
    if (s == StreamState::Xrun) return -EPIPE;
    if (s == StreamState::Lost || s == StreamState::RateChanged) return -ENODEV;
    uint64_t position = 0;
    int64_t timeNs = 0;
    int32_t length = 0;
    for (int tries = 0; tries < 1000; ++tries) {
        const uint32_t before = lastSequence_.load(std::memory_order_acquire);
        position = lastPosition_.load(std::memory_order_relaxed);
        timeNs = lastTimeNs_.load(std::memory_order_relaxed);
        length = lastLength_.load(std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_acquire);
        if ((before & 1) == 0 && lastSequence_.load(std::memory_order_relaxed) == before) break;
    }
    const uint64_t app = appCount_.load();
    const int64_t fill = playback_ ? static_cast<int64_t>(app - position)
                                   : static_cast<int64_t>(position - app);
    // The lead-in's cycles still to come hold the frames back that long.
    const int64_t leadIn = int64_t{leadInLeft_.load()} * cycleFrames_;
    if (timeNs == 0) return fill + leadIn;  // no cycle since the stream was prepared
    const int64_t elapsed = (monotonicNs() - timeNs) * rate() / 1000000000;
    if (playback_) {
        // The frames the latest cycle took leave the device from deviceLatency_ on, one
        // cycle's length long.
        const int64_t inFlight = int64_t{deviceLatency_} + length - elapsed;
        return fill + leadIn + std::clamp<int64_t>(inFlight, 0, int64_t{deviceLatency_} + length);
    }
    // Input keeps arriving at the device after the latest cycle.
    return fill + deviceLatency_ + std::clamp<int64_t>(elapsed, 0, length);
}

uint64_t PcmStream::available() const {
    const uint64_t app = appCount_.load();
    const uint64_t audio = audioCount_.load();
    return playback_ ? bufferFrames_ - (app - audio) : audio - app;
}

PcmStream::Span PcmStream::ringSpan() const {
    const uint64_t app = appCount_.load(std::memory_order_relaxed);
    const uint64_t offset = app % bufferFrames_;
    const uint64_t count = std::min(available(), bufferFrames_ - offset);
    return {ring_.get() + offset * channels_.size(), offset, count};
}

void PcmStream::commit(uint64_t frames) {
    appCount_.store(appCount_.load(std::memory_order_relaxed) + frames,
                    std::memory_order_release);
}

PcmStream::Readiness PcmStream::takeWakeUp() {
    uint64_t count = 0;
    // One read empties an event descriptor.
    [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &count, sizeof count);
    // Cleared after the descriptor was emptied: a cycle that finds the flag clear from now
    // on sets the descriptor again, and one that set it before left its counts for the
    // check below to see.
    wakePending_.store(false);
    const StreamState s = state_.load();
    if (s == StreamState::Xrun || s == StreamState::Lost || s == StreamState::RateChanged) {
        wake();
        return Readiness::Error;
    }
    if (s == StreamState::Drained || available() >= availMin_.load()) {
        // A moving stream is woken again by the next cycle while it stays ready; one that
        // stands still has only this, or a poll that comes before the application has
        // done anything would wait for ever.
        if (!cycleMoves(s)) wake();
        return Readiness::Ready;
    }
    return Readiness::NotYet;
}

void PcmStream::wake() {
    if (!wakePending_.exchange(true)) {
        const uint64_t one = 1;
        // Full only after 2^64 - 2 wake-ups; nothing to do about a failure here.
        [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
    }
}

void PcmStream::process(const float* const* inputs, int32_t inputCount, float* const* outputs,
                        int32_t outputCount, int32_t frames) {
    cycles_.fetch_add(1, std::memory_order_relaxed);
    const StreamState s = state_.load();
    if (!cycleMoves(s) || frames <= 0) return;
    if (playback_)
        playbackCycle(outputs, outputCount, frames, s);
    else
        captureCycle(inputs, inputCount, frames, s);
}

void PcmStream::playbackCycle(float* const* outputs, int32_t outputCount, int32_t frames,
                              StreamState s) {
    const size_t channels = channels_.size();
    const size_t used = std::min(static_cast<size_t>(outputCount), channels);
    const uint64_t taken = audioCount_.load(std::memory_order_relaxed);
    const uint64_t written = appCount_.load(std::memory_order_acquire);
    if (s == StreamState::Running && leadInLeft_.load(std::memory_order_relaxed) > 0) {
        // Silence while the cushion gathers; a drain plays at once what there is.
        leadInLeft_.fetch_sub(1, std::memory_order_relaxed);
        publishCycle(taken, frames);
        if (bufferFrames_ - (written - taken) >= availMin_.load(std::memory_order_relaxed))
            wake();
        return;
    }
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(frames), written - taken);
    for (uint64_t f = 0; f < n;) {
        const uint64_t index = (taken + f) % bufferFrames_;
        const uint64_t run = std::min(n - f, bufferFrames_ - index);
        const float* source = ring_.get() + index * channels;
        for (uint64_t j = 0; j < run; ++j, source += channels)
            for (size_t c = 0; c < used; ++c) outputs[c][f + j] = source[c];
        f += run;
    }
    publishCycle(taken + n, frames);
    if (n > 0) lastHandOverNs_.store(lastTimeNs_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    emptyCycles_ = taken + n == written ? emptyCycles_ + 1 : 0;
    if (s == StreamState::Running && n < static_cast<uint64_t>(frames) &&
        stopOnXrun_.load(std::memory_order_relaxed)) {
        if (state_.apply(StreamEvent::Underrun)) {
            wake();
            return;
        }
    }
    if (s == StreamState::Draining) {
        // The cycle that emptied the ring handed its last frames over; they are heard
        // within the device's latency and one cycle more.
        const uint32_t playout = static_cast<uint32_t>((deviceLatency_ + frames - 1) / frames) + 2;
        if (emptyCycles_ >= playout && state_.apply(StreamEvent::Emptied)) {
            wake();
            return;
        }
    }
    if (bufferFrames_ - (written - (taken + n)) >= availMin_.load(std::memory_order_relaxed))
        wake();
}

void PcmStream::captureCycle(const float* const* inputs, int32_t inputCount, int32_t frames,
                             StreamState s) {
    const size_t channels = channels_.size();
    const size_t used = std::min(static_cast<size_t>(inputCount), channels);
    const uint64_t given = audioCount_.load(std::memory_order_relaxed);
    const uint64_t read = appCount_.load(std::memory_order_acquire);
    const uint64_t n =
        std::min<uint64_t>(static_cast<uint64_t>(frames), bufferFrames_ - (given - read));
    for (uint64_t f = 0; f < n;) {
        const uint64_t index = (given + f) % bufferFrames_;
        const uint64_t run = std::min(n - f, bufferFrames_ - index);
        float* target = ring_.get() + index * channels;
        for (uint64_t j = 0; j < run; ++j, target += channels)
            for (size_t c = 0; c < used; ++c) target[c] = inputs[c][f + j];
        f += run;
    }
    publishCycle(given + n, frames);
    if (s == StreamState::Running && n < static_cast<uint64_t>(frames) &&
        stopOnXrun_.load(std::memory_order_relaxed)) {
        if (state_.apply(StreamEvent::Underrun)) {
            wake();
            return;
        }
    }
    if (given + n - read >= availMin_.load(std::memory_order_relaxed)) wake();
}

void PcmStream::publishCycle(uint64_t cyclePosition, int32_t frames) {
    const uint32_t sequence = lastSequence_.load(std::memory_order_relaxed);
    lastSequence_.store(sequence + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    lastPosition_.store(cyclePosition, std::memory_order_relaxed);
    lastTimeNs_.store(monotonicNs(), std::memory_order_relaxed);
    lastLength_.store(frames, std::memory_order_relaxed);
    lastSequence_.store(sequence + 2, std::memory_order_release);
    audioCount_.store(cyclePosition);
}

void PcmStream::processEntry(void* user, const float* const* inputs, int32_t inputCount,
                             float* const* outputs, int32_t outputCount, int32_t frames) {
    static_cast<PcmStream*>(user)->process(inputs, inputCount, outputs, outputCount, frames);
}

void PcmStream::rateEntry(void* user, double rate) {
    auto& self = *static_cast<PcmStream*>(user);
    const unsigned opened = self.rate_.load();
    if (opened != 0 && std::lround(rate) != static_cast<long>(opened) &&
        self.state_.apply(StreamEvent::RateChanged))
        self.wake();
}

void PcmStream::serverEntry(void* user, int32_t event) {
    auto& self = *static_cast<PcmStream*>(user);
    if (event == ZAVO_SERVER_LOST && self.state_.apply(StreamEvent::ServerLost)) self.wake();
}

void PcmStream::resetEntry(void* user, int32_t status) {
    // A driver that came back without this PCM's channels leaves it silent for good.
    auto& self = *static_cast<PcmStream*>(user);
    if (status != ZAVO_OK && self.state_.apply(StreamEvent::ServerLost)) self.wake();
}

}  // namespace zavo::alsa_pcm
