#pragma once
// One direction of an ALSA device: the PCM handle, its negotiated layout and the interleaved
// period that moves between the device and the driver's channel buffers.
//
// The handle is opened non-blocking and stays so: the stream thread waits with time-outs
// (snd_pcm_wait) so that a stop request is never stuck behind a device that went quiet.

#include <alsa/asoundlib.h>

#include <cstdint>
#include <string>
#include <vector>

#include "plugins/alsa/alsa_formats.h"

namespace zavo::alsa {

// Outcome of moving one period.
enum class Transfer { done, stopped, xrun, failed };

class AlsaStream {
public:
    AlsaStream() = default;
    ~AlsaStream() { close(); }
    AlsaStream(const AlsaStream&) = delete;
    AlsaStream& operator=(const AlsaStream&) = delete;

    bool open(const std::string& device, snd_pcm_stream_t direction, std::string& error);
    void close();
    bool isOpen() const { return pcm_ != nullptr; }
    snd_pcm_t* handle() const { return pcm_; }
    const std::string& device() const { return device_; }
    bool isCapture() const { return direction_ == SND_PCM_STREAM_CAPTURE; }

    // What the device accepts at all.
    struct Range {
        unsigned channelsMin = 0, channelsMax = 0;
        snd_pcm_uframes_t periodMin = 0, periodMax = 0;
    };
    bool range(Range& out) const;
    bool supportsFormat(snd_pcm_format_t format) const;
    // Whether the device takes `rate` exactly in the chosen layout (after chooseLayout).
    bool supportsRate(unsigned rate) const;
    // The rate nearest to `rate` that the device takes in the chosen layout.
    unsigned nearestRate(unsigned rate) const;

    // Fixes format and channel count for every later configuration.
    void chooseLayout(const FormatMapping& format, unsigned channels);
    const FormatMapping& format() const { return *format_; }
    unsigned channels() const { return channels_; }

    // Sets the hardware and software parameters: `periods` periods of `period` frames at
    // `rate`, interleaved; the stream starts only when told to. Leaves it prepared.
    bool configure(unsigned rate, snd_pcm_uframes_t period, unsigned periods, std::string& error);
    snd_pcm_uframes_t period() const { return period_; }
    snd_pcm_uframes_t bufferFrames() const { return bufferFrames_; }

    // The interleaved period: device frames of channels() samples of format().bytes each.
    uint8_t* frames() { return interleaved_.data(); }
    size_t frameBytes() const { return static_cast<size_t>(format_->bytes) * channels_; }

    // Moves one whole period between frames() and the device, waiting in steps of at most
    // `stepMs` and giving up when `stop` becomes true.
    template <typename StopFlag>
    Transfer transferPeriod(const StopFlag& stop, int stepMs);
    // Waits until the device has room for (playback) or holds (capture) one period.
    template <typename StopFlag>
    Transfer waitForPeriod(const StopFlag& stop, int stepMs);

    // Fills the whole device buffer with silence; before the stream is started this decides
    // how far output runs ahead of the buffer switch.
    bool prefill();
    // After an xrun or a suspend: back to prepared, as the error requires.
    void recover(int error);
    // Frames queued for playback (or waiting to be read), 0 when unknown.
    snd_pcm_sframes_t delay() const;
    int lastError() const { return lastError_; }

private:
    snd_pcm_t* pcm_ = nullptr;
    snd_pcm_stream_t direction_ = SND_PCM_STREAM_PLAYBACK;
    std::string device_;
    const FormatMapping* format_ = nullptr;
    unsigned channels_ = 0;
    snd_pcm_uframes_t period_ = 0;
    snd_pcm_uframes_t bufferFrames_ = 0;
    std::vector<uint8_t> interleaved_;
    int lastError_ = 0;
};

template <typename StopFlag>
Transfer AlsaStream::transferPeriod(const StopFlag& stop, int stepMs) {
    snd_pcm_uframes_t done = 0;
    while (done < period_) {
        if (stop()) return Transfer::stopped;
        uint8_t* at = interleaved_.data() + done * frameBytes();
        const snd_pcm_sframes_t n = isCapture() ? snd_pcm_readi(pcm_, at, period_ - done)
                                                : snd_pcm_writei(pcm_, at, period_ - done);
        if (n == -EAGAIN) {
            const int waited = snd_pcm_wait(pcm_, stepMs);
            if (waited < 0 && waited != -EAGAIN) {
                lastError_ = waited;
                return waited == -EPIPE || waited == -ESTRPIPE ? Transfer::xrun : Transfer::failed;
            }
            continue;
        }
        if (n < 0) {
            lastError_ = static_cast<int>(n);
            return n == -EPIPE || n == -ESTRPIPE ? Transfer::xrun : Transfer::failed;
        }
        done += static_cast<snd_pcm_uframes_t>(n);
    }
    return Transfer::done;
}

template <typename StopFlag>
Transfer AlsaStream::waitForPeriod(const StopFlag& stop, int stepMs) {
    for (;;) {
        if (stop()) return Transfer::stopped;
        const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm_);
        if (avail < 0) {
            lastError_ = static_cast<int>(avail);
            return avail == -EPIPE || avail == -ESTRPIPE ? Transfer::xrun : Transfer::failed;
        }
        if (static_cast<snd_pcm_uframes_t>(avail) >= period_) return Transfer::done;
        const int waited = snd_pcm_wait(pcm_, stepMs);
        if (waited < 0 && waited != -EAGAIN) {
            lastError_ = waited;
            return waited == -EPIPE || waited == -ESTRPIPE ? Transfer::xrun : Transfer::failed;
        }
    }
}

}  // namespace zavo::alsa
