// A small ALSA program for the plug-in's tests: it drives one alsa-lib call pattern that the
// stock utilities don't (an own poll loop in non-blocking mode, mmap access, channels in
// separate arrays, pause, drop, an underrun, playback and capture at once, a stream that runs
// until the server goes) and prints what it saw as "key value" lines. What it plays is
// probeSample(k): nonzero, exact in float and different for 4000 frames in a row, so that a
// capture shows every gap.
//
//   alsa_probe MODE DEVICE [SECONDS]    (set-params: alsa_probe set-params DEVICE RATE)

#include <alsa/asoundlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/alsa_pcm/probe_signal.h"

namespace {

using zavo::test::probeSample;

// Every stream is stereo: the left channel carries probeSample(k) and the right its negation, so
// the two channels never hold the same value.
constexpr unsigned kChannels = 2;
// Turns seconds into frame counts and frame counts into sleep times; 1.0 second gives 48000
// frames.
constexpr unsigned kRate = 48000;

// Flushes after each line, so a test reading the pipe sees every line as it comes, even when the
// program later ends through fail() or is killed.
void say(const char* key, long long value) { std::printf("%s %lld\n", key, value), std::fflush(stdout); }

// Each mode ends here at the first alsa-lib error, with status 1 and the library's text for the
// negative code `err`.
[[noreturn]] void fail(const char* what, int err) {
    std::printf("failed %s: %s\n", what, snd_strerror(err));
    std::exit(1);
}

// `buffer` and `period` are outputs. The rate must be exactly 48000 and the period is the smallest
// the device allows. The buffer is asked for near four periods: `buffer = 4 * period` runs inside
// the condition, after set_period_size_first has filled `period`, which the left-to-right order of
// || guarantees. With a 256-frame period it asks for 1024.
snd_pcm_t* openPcm(const char* device, snd_pcm_stream_t stream, int mode, snd_pcm_access_t access,
                   snd_pcm_uframes_t& buffer, snd_pcm_uframes_t& period) {
    snd_pcm_t* pcm = nullptr;
    if (const int err = snd_pcm_open(&pcm, device, stream, mode); err < 0) fail("open", err);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    int err = 0;
    if ((err = snd_pcm_hw_params_set_access(pcm, hw, access)) < 0 ||
        (err = snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE)) < 0 ||
        (err = snd_pcm_hw_params_set_channels(pcm, hw, kChannels)) < 0 ||
        (err = snd_pcm_hw_params_set_rate(pcm, hw, kRate, 0)) < 0 ||
        (err = snd_pcm_hw_params_set_period_size_first(pcm, hw, &period, nullptr)) < 0 ||
        (err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &(buffer = 4 * period))) < 0 ||
        (err = snd_pcm_hw_params(pcm, hw)) < 0)
        fail("hw_params", err);
    // Reads back the sizes the device really took, since set_buffer_size_near may settle on
    // another buffer size than the one asked for.
    snd_pcm_get_params(pcm, &buffer, &period);
    // Playback starts once the ring is full, as aplay does: a stream started on its first
    // frames underruns whenever the machine holds the program back for a cycle.
    if (stream == SND_PCM_STREAM_CAPTURE) return pcm;
    snd_pcm_sw_params_t* sw;
    snd_pcm_sw_params_alloca(&sw);
    snd_pcm_sw_params_current(pcm, sw);
    // The start threshold is the whole ring, so a playback stream starts itself only once `buffer`
    // frames have been written; the modes that may write less start it themselves.
    if ((err = snd_pcm_sw_params_set_start_threshold(pcm, sw, buffer)) < 0 ||
        (err = snd_pcm_sw_params(pcm, sw)) < 0)
        fail("sw_params", err);
    return pcm;
}

// Frames from `next` on, interleaved.
void fill(std::vector<float>& frames, snd_pcm_uframes_t count, uint64_t next) {
    // The vector is reused across calls and only resized, to `count` interleaved frames.
    frames.resize(count * kChannels);
    for (snd_pcm_uframes_t f = 0; f < count; ++f) {
        // Sample indices are absolute stream positions, so a capture can tell which frames arrived
        // and which went missing.
        frames[f * kChannels] = probeSample(next + f);
        frames[f * kChannels + 1] = -probeSample(next + f);
    }
}

// Blocking writes of the signal until `total` frames went: interleaved, or with
// `separateChannels` each channel from its own array (snd_pcm_writen).
void playFor(snd_pcm_t* pcm, snd_pcm_uframes_t period, uint64_t& next, uint64_t total,
             bool separateChannels = false) {
    // Sized once to a period; `want` never exceeds a period.
    std::vector<float> frames, left(period), right(period);
    while (next < total) {
        // The last chunk is shorter: with total 48000 and period 256, 187 full periods are
        // written, then 128 frames.
        const auto want = static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(period, total - next));
        snd_pcm_sframes_t n = 0;
        if (separateChannels) {
            for (snd_pcm_uframes_t f = 0; f < want; ++f) {
                left[f] = probeSample(next + f);
                right[f] = -probeSample(next + f);
            }
            void* channels[kChannels] = {left.data(), right.data()};
            n = snd_pcm_writen(pcm, channels, want);
        } else {
            fill(frames, want, next);
            n = snd_pcm_writei(pcm, frames.data(), want);
        }
        if (n < 0) fail(separateChannels ? "writen" : "writei", static_cast<int>(n));
        // Advances by the frames actually taken, so after a short write the next pass continues
        // from the first frame not yet written.
        next += static_cast<uint64_t>(n);
    }
}

int nonblocking(const char* device, double seconds) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_t* pcm = openPcm(device, SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK,
                             SND_PCM_ACCESS_RW_INTERLEAVED, buffer, period);
    // Truncated: 0.5 seconds gives 24000 frames.
    const auto total = static_cast<uint64_t>(seconds * kRate);
    // The descriptors are fetched once, before the loop; the PCM may need more than one.
    const int count = snd_pcm_poll_descriptors_count(pcm);
    std::vector<pollfd> fds(static_cast<size_t>(count));
    snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(count));
    std::vector<float> frames;
    uint64_t next = 0;
    long long again = 0, timeouts = 0, wakeups = 0;
    while (next < total) {
        // Write while it takes frames; then wait.
        for (;;) {
            const auto want = static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(period, total - next));
            fill(frames, want, next);
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames.data(), want);
            // EAGAIN means the ring is full. It is counted, and the loop goes on to start and
            // poll.
            if (n == -EAGAIN) {
                ++again;
                break;
            }
            if (n < 0) fail("writei", static_cast<int>(n));
            next += static_cast<uint64_t>(n);
            if (next >= total) break;
        }
        // If fewer than `buffer` frames are ever written, the threshold is never met; without this
        // explicit start a short run would not play and the poll would only time out.
        if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
        if (next >= total) break;
        unsigned short revents = 0;
        do {
            // A poll that times out after 2000 ms is counted and leaves the wait, and the writes
            // are tried again.
            if (poll(fds.data(), fds.size(), 2000) == 0) {
                ++timeouts;
                break;
            }
            // Turns the raw descriptor events into the PCM's own. Wake-ups without POLLOUT or
            // POLLERR are counted and waited out again.
            snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents);
            ++wakeups;
        } while ((revents & (POLLOUT | POLLERR)) == 0);
        // An error on the descriptor is reported as -EPIPE.
        if (revents & POLLERR) fail("poll", -EPIPE);
    }
    say("frames", static_cast<long long>(next));
    say("eagain", again);
    say("timeouts", timeouts);
    say("wakeups", wakeups);
    // A non-blocking drain answers -EAGAIN and goes on; the poll says when it is done.
    int drained = snd_pcm_drain(pcm);
    say("drain-at-once", drained);
    // Waits up to 100 polls of at most a second each. `drained` becomes 0 once the state has left
    // DRAINING and stays -EAGAIN if it never does.
    for (int polls = 0; drained == -EAGAIN && polls < 100; ++polls) {
        unsigned short revents = 0;
        poll(fds.data(), fds.size(), 1000);
        snd_pcm_poll_descriptors_revents(pcm, fds.data(), fds.size(), &revents);
        if (snd_pcm_state(pcm) != SND_PCM_STATE_DRAINING) drained = 0;
    }
    say("drain", drained);
    // The state is printed as its enum number.
    say("state-after-drain", snd_pcm_state(pcm));
    snd_pcm_close(pcm);
    return 0;
}

int mmapAccess(const char* device, double seconds) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_t* pcm = openPcm(device, SND_PCM_STREAM_PLAYBACK, 0, SND_PCM_ACCESS_MMAP_INTERLEAVED,
                             buffer, period);
    const auto total = static_cast<uint64_t>(seconds * kRate);
    uint64_t next = 0;
    while (next < total) {
        // Brings the ring position up to date before mmap_begin; a negative value, such as an
        // underrun, ends the program.
        snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
        if (avail < 0) fail("avail_update", static_cast<int>(avail));
        // If the ring has less than a period free but was never full, the threshold of `buffer`
        // frames is never reached. With buffer 1000 and period 256, three commits leave 232 frames
        // free, so the stream is started here before the wait.
        if (static_cast<snd_pcm_uframes_t>(avail) < period) {
            if (snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) snd_pcm_start(pcm);
            if (const int err = snd_pcm_wait(pcm, 2000); err < 0) fail("wait", err);
            continue;
        }
        const snd_pcm_channel_area_t* areas = nullptr;
        snd_pcm_uframes_t offset = 0;
        // In and out: mmap_begin may shorten `frames` to the contiguous run before the ring wraps.
        snd_pcm_uframes_t frames = std::min<snd_pcm_uframes_t>(period, total - next);
        if (const int err = snd_pcm_mmap_begin(pcm, &areas, &offset, &frames); err < 0)
            fail("mmap_begin", err);
        for (snd_pcm_uframes_t f = 0; f < frames; ++f)
            for (unsigned c = 0; c < kChannels; ++c) {
                // The area's first and step are in bits, hence the division by 8. With first 32
                // and step 64, channel 1 of ring frame 3 lies at byte (32 + 3*64)/8 = 28.
                auto* sample = reinterpret_cast<float*>(
                    static_cast<char*>(areas[c].addr) +
                    (areas[c].first + (offset + f) * areas[c].step) / 8);
                *sample = c == 0 ? probeSample(next + f) : -probeSample(next + f);
            }
        // Advances by what the commit accepted; a negative value ends the program.
        const snd_pcm_sframes_t done = snd_pcm_mmap_commit(pcm, offset, frames);
        if (done < 0) fail("mmap_commit", static_cast<int>(done));
        next += static_cast<uint64_t>(done);
    }
    say("frames", static_cast<long long>(next));
    say("drain", snd_pcm_drain(pcm));
    snd_pcm_close(pcm);
    return 0;
}

// Plays each channel from its own array (snd_pcm_writen): the ring's copy must take the
// channels apart, not one interleaved block.
int nonInterleaved(const char* device, double seconds) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_t* pcm = openPcm(device, SND_PCM_STREAM_PLAYBACK, 0,
                             SND_PCM_ACCESS_RW_NONINTERLEAVED, buffer, period);
    uint64_t next = 0;
    // The true flag makes playFor write each channel from its own array with snd_pcm_writen.
    playFor(pcm, period, next, static_cast<uint64_t>(seconds * kRate), true);
    say("frames", static_cast<long long>(next));
    say("drain", snd_pcm_drain(pcm));
    snd_pcm_close(pcm);
    return 0;
}

// Plays, waits until the ring has run empty and drops the stream instead of draining it,
// as some libraries end a stream; what the cycle took must still be heard.
int dropWhenEmpty(const char* device, double seconds) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_t* pcm = openPcm(device, SND_PCM_STREAM_PLAYBACK, 0, SND_PCM_ACCESS_RW_INTERLEAVED,
                             buffer, period);
    uint64_t next = 0;
    playFor(pcm, period, next, static_cast<uint64_t>(seconds * kRate));
    snd_pcm_sframes_t avail = 0;
    // A ring with `buffer` frames free holds nothing left to play. A negative avail, such as an
    // underrun once the ring runs dry, also ends the wait.
    while ((avail = snd_pcm_avail(pcm)) >= 0 && static_cast<snd_pcm_uframes_t>(avail) < buffer)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    say("frames", static_cast<long long>(next));
    say("drop", snd_pcm_drop(pcm));
    snd_pcm_close(pcm);
    return 0;
}

// snd_pcm_set_params, as most simple programs open a device, over a range of latencies;
// each must give a device that plays.
int setParams(const char* device, unsigned rate) {
    // One open per latency, from 1 ms to 1 s.
    for (const unsigned latencyUs : {1000u, 10000u, 33333u, 50000u, 100000u, 150000u, 200000u,
                                     500000u, 1000000u}) {
        snd_pcm_t* pcm = nullptr;
        // Each step runs only if the one before succeeded, so the printed code is the first
        // failure or the drain's result.
        int err = snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, 0);
        if (err == 0)
            err = snd_pcm_set_params(pcm, SND_PCM_FORMAT_FLOAT_LE, SND_PCM_ACCESS_RW_INTERLEAVED,
                                     kChannels, rate, 1, latencyUs);
        // 1024 stereo frames of zeros: silence is enough to see whether the device plays.
        std::vector<float> frames(2 * 1024);
        if (err == 0) {
            const snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames.data(), 1024);
            // A write that takes any frames at all is followed by a drain.
            err = n < 0 ? static_cast<int>(n) : snd_pcm_drain(pcm);
        }
        // The handle is closed whenever the open gave one, even if set_params or the write failed.
        if (pcm != nullptr) snd_pcm_close(pcm);
        // One line per latency, such as "latency-33333 0".
        say(("latency-" + std::to_string(latencyUs)).c_str(), err);
    }
    return 0;
}

// An application that stalls: the next write after the stall is -EPIPE, and prepare lets it
// go on.
int underrun(const char* device) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_t* pcm = openPcm(device, SND_PCM_STREAM_PLAYBACK, 0, SND_PCM_ACCESS_RW_INTERLEAVED,
                             buffer, period);
    uint64_t next = 0;
    // A buffer plus two periods passes the start threshold, so the stream is running when the
    // stall begins.
    playFor(pcm, period, next, buffer + 2 * period);
    std::printf("stalling\n");
    std::fflush(stdout);
    // Three ring lengths: with a 1024-frame buffer, 3*1024*1000000/48000 = 64000 µs, so the ring
    // runs dry.
    std::this_thread::sleep_for(std::chrono::microseconds(3 * buffer * 1000000 / kRate));
    // An I/O plug-in's state follows its position, which avail brings up to date.
    say("avail-after-stall", snd_pcm_avail(pcm));
    say("state-after-stall", snd_pcm_state(pcm));
    std::vector<float> frames;
    fill(frames, period, next);
    // Prints the write's return, expected to be -EPIPE after the stall.
    say("write-after-stall", snd_pcm_writei(pcm, frames.data(), period));
    say("prepare", snd_pcm_prepare(pcm));
    // The position where playing resumed; the next line's count is measured from here.
    const uint64_t resumed = next;
    playFor(pcm, period, next, resumed + buffer + 2 * period);
    say("written-after-prepare", static_cast<long long>(next - resumed));
    say("drain", snd_pcm_drain(pcm));
    snd_pcm_close(pcm);
    return 0;
}

int pauseAndDrop(const char* device) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_t* pcm = openPcm(device, SND_PCM_STREAM_PLAYBACK, 0, SND_PCM_ACCESS_RW_INTERLEAVED,
                             buffer, period);
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    // The current hardware parameters are needed to ask whether the device can pause; the answer
    // prints as 1 or 0.
    snd_pcm_hw_params_current(pcm, hw);
    say("can-pause", snd_pcm_hw_params_can_pause(hw));
    uint64_t next = 0;
    // A buffer plus a period, so the stream runs before it is paused.
    playFor(pcm, period, next, buffer + period);
    say("pause", snd_pcm_pause(pcm, 1));
    say("state-paused", snd_pcm_state(pcm));
    const snd_pcm_sframes_t before = snd_pcm_avail(pcm);
    std::this_thread::sleep_for(std::chrono::microseconds(2 * buffer * 1000000 / kRate));
    // Zero if the position held still during the two ring lengths of pause.
    say("avail-moved-while-paused", snd_pcm_avail(pcm) - before);
    say("resume", snd_pcm_pause(pcm, 0));
    say("state-resumed", snd_pcm_state(pcm));
    playFor(pcm, period, next, next + buffer);
    say("drop", snd_pcm_drop(pcm));
    say("state-dropped", snd_pcm_state(pcm));
    say("prepare", snd_pcm_prepare(pcm));
    // Printed relative to the buffer size, so 0 means prepare left the ring empty.
    say("avail-after-prepare", snd_pcm_avail(pcm) - static_cast<snd_pcm_sframes_t>(buffer));
    // Starts the signal over; playFor writes until `next` reaches its total.
    next = 0;
    playFor(pcm, period, next, buffer + period);
    say("drain", snd_pcm_drain(pcm));
    say("state-drained", snd_pcm_state(pcm));
    snd_pcm_close(pcm);
    return 0;
}

// Plays and records at once; prints the loudest recorded sample.
int duplex(const char* device, double seconds) {
    // Capture gets its own sizes, since the device may give it another period and buffer.
    snd_pcm_uframes_t buffer = 0, period = 0, inBuffer = 0, inPeriod = 0;
    snd_pcm_t* out = openPcm(device, SND_PCM_STREAM_PLAYBACK, 0, SND_PCM_ACCESS_RW_INTERLEAVED,
                             buffer, period);
    snd_pcm_t* in = openPcm(device, SND_PCM_STREAM_CAPTURE, 0, SND_PCM_ACCESS_RW_INTERLEAVED,
                            inBuffer, inPeriod);
    const auto total = static_cast<uint64_t>(seconds * kRate);
    // Written only by the recorder thread and read by this thread after join().
    float peak = 0;
    uint64_t recorded = 0;
    std::thread recorder([&] {
        std::vector<float> frames(inPeriod * kChannels);
        while (recorded < total) {
            // Reads at most a period, and never beyond `total`, so the thread ends after exactly
            // `total` frames.
            const snd_pcm_sframes_t n = snd_pcm_readi(
                in, frames.data(),
                static_cast<snd_pcm_uframes_t>(std::min<uint64_t>(inPeriod, total - recorded)));
            if (n < 0) fail("readi", static_cast<int>(n));
            for (size_t i = 0; i < static_cast<size_t>(n) * kChannels; ++i)
                peak = std::max(peak, std::abs(frames[i]));
            recorded += static_cast<uint64_t>(n);
        }
    });
    uint64_t next = 0;
    playFor(out, period, next, total);
    // Drains playback before joining; the recorder stops on its own count, whatever playback does.
    const int drained = snd_pcm_drain(out);
    recorder.join();
    say("played", static_cast<long long>(next));
    say("recorded", static_cast<long long>(recorded));
    // The peak is scaled to thousandths and rounded: 0.4567 prints as 457.
    say("peak-per-mille", static_cast<long long>(peak * 1000.0f + 0.5f));
    say("drain", drained);
    snd_pcm_close(in);
    snd_pcm_close(out);
    return 0;
}

// Plays until a write fails; then what prepare says. "playing" once the stream runs.
int untilError(const char* device) {
    snd_pcm_uframes_t buffer = 0, period = 0;
    snd_pcm_t* pcm = openPcm(device, SND_PCM_STREAM_PLAYBACK, 0, SND_PCM_ACCESS_RW_INTERLEAVED,
                             buffer, period);
    std::vector<float> frames;
    uint64_t next = 0;
    bool announced = false;
    // Runs until a write fails, such as when the server goes away.
    for (;;) {
        fill(frames, period, next);
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames.data(), period);
        if (n < 0) {
            say("error", n);
            break;
        }
        next += static_cast<uint64_t>(n);
        // Printed once, when the stream is first seen running, so a test can wait for it before
        // acting.
        if (!announced && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING) {
            std::printf("playing\n");
            std::fflush(stdout);
            announced = true;
        }
    }
    // Prints what prepare answers after the failed write.
    say("prepare", snd_pcm_prepare(pcm));
    snd_pcm_close(pcm);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Mode and device are required; otherwise the program exits with status 2.
    if (argc < 3) {
        std::fprintf(stderr, "usage: alsa_probe MODE DEVICE [SECONDS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const char* device = argv[2];
    // Defaults to one second; atof gives 0 for text that is not a number.
    const double seconds = argc > 3 ? std::atof(argv[3]) : 1.0;
    if (mode == "nonblocking") return nonblocking(device, seconds);
    if (mode == "mmap") return mmapAccess(device, seconds);
    if (mode == "noninterleaved") return nonInterleaved(device, seconds);
    if (mode == "underrun") return underrun(device);
    if (mode == "drop-when-empty") return dropWhenEmpty(device, seconds);
    // This mode reads the third argument as the rate: "set-params DEVICE 44100" opens at 44100.
    if (mode == "set-params") return setParams(device, static_cast<unsigned>(seconds));
    if (mode == "pause-drop") return pauseAndDrop(device);
    if (mode == "duplex") return duplex(device, seconds);
    if (mode == "until-error") return untilError(device);
    std::fprintf(stderr, "alsa_probe: unknown mode %s\n", mode.c_str());
    return 2;
}
