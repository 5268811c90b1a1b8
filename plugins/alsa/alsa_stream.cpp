/*
 * Drives one direction of an ALSA PCM. It opens the handle non-blocking, then answers questions
 * about the hardware by filling scratch hardware-parameter sets that are never applied. Finally
 * configure fixes rate, period and buffer size and sizes the interleaved period buffer to match.
 * chooseLayout must come before supportsRate, nearestRate and configure, because all three
 * dereference the chosen format. After configure the handle is prepared but not started; prefill,
 * recover and delay then act on that handle.
 */
#include "plugins/alsa/alsa_stream.h"

#include <cstring>

namespace zavo::alsa {

namespace {

// snd_pcm_hw_params_t is opaque and sized at run time; this owns one.
class HardwareParams {
public:
    // snd_pcm_hw_params_malloc can fail and leave the pointer null, so each user checks valid()
    // before filling the set.
    HardwareParams() { snd_pcm_hw_params_malloc(&params_); }
    ~HardwareParams() { snd_pcm_hw_params_free(params_); }
    HardwareParams(const HardwareParams&) = delete;
    HardwareParams& operator=(const HardwareParams&) = delete;
    snd_pcm_hw_params_t* get() const { return params_; }
    bool valid() const { return params_ != nullptr; }

private:
    snd_pcm_hw_params_t* params_ = nullptr;
};

// Owns a software-parameter set in the same way, with the same null-on-failure rule.
class SoftwareParams {
public:
    SoftwareParams() { snd_pcm_sw_params_malloc(&params_); }
    ~SoftwareParams() { snd_pcm_sw_params_free(params_); }
    SoftwareParams(const SoftwareParams&) = delete;
    SoftwareParams& operator=(const SoftwareParams&) = delete;
    snd_pcm_sw_params_t* get() const { return params_; }
    bool valid() const { return params_ != nullptr; }

private:
    snd_pcm_sw_params_t* params_ = nullptr;
};

std::string describe(const char* what, int error) {
    return std::string(what) + ": " + snd_strerror(error);
}

}  // namespace

// Closes any earlier handle first, so reopening also clears the old period, buffer size and
// interleaved buffer.
bool AlsaStream::open(const std::string& device, snd_pcm_stream_t direction, std::string& error) {
    close();
    device_ = device;
    direction_ = direction;
    // Non-blocking open: a device held by another program fails at once instead of hanging.
    const int result = snd_pcm_open(&pcm_, device.c_str(), direction, SND_PCM_NONBLOCK);
    if (result < 0) {
        pcm_ = nullptr;
        error = "cannot open ALSA device '" + device + "' for " +
                (isCapture() ? "capture" : "playback") + ": " + snd_strerror(result);
        return false;
    }
    return true;
}

// Dropping first discards queued frames instead of playing them out before the handle closes.
void AlsaStream::close() {
    if (pcm_ != nullptr) {
        snd_pcm_drop(pcm_);
        snd_pcm_close(pcm_);
    }
    pcm_ = nullptr;
    interleaved_.clear();
    period_ = bufferFrames_ = 0;
}

// Probes the whole configuration space narrowed to interleaved access; the result of that
// narrowing is not checked. The period limits come from ALSA's period-size getters, and `dir` only
// receives their rounding direction.
bool AlsaStream::range(Range& out) const {
    HardwareParams hw;
    if (!hw.valid() || snd_pcm_hw_params_any(pcm_, hw.get()) < 0) return false;
    snd_pcm_hw_params_set_access(pcm_, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    int dir = 0;
    snd_pcm_hw_params_get_channels_min(hw.get(), &out.channelsMin);
    snd_pcm_hw_params_get_channels_max(hw.get(), &out.channelsMax);
    snd_pcm_hw_params_get_period_size_min(hw.get(), &out.periodMin, &dir);
    snd_pcm_hw_params_get_period_size_max(hw.get(), &out.periodMax, &dir);
    return true;
}

// test_format only asks; it leaves the scratch set as it was, so formats can be tried one after
// another.
bool AlsaStream::supportsFormat(snd_pcm_format_t format) const {
    HardwareParams hw;
    if (!hw.valid() || snd_pcm_hw_params_any(pcm_, hw.get()) < 0) return false;
    if (snd_pcm_hw_params_set_access(pcm_, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0)
        return false;
    return snd_pcm_hw_params_test_format(pcm_, hw.get(), format) == 0;
}

// Only the pointer is kept, so the mapping must outlive the stream; the rows from knownFormats and
// findFormat are static.
void AlsaStream::chooseLayout(const FormatMapping& format, unsigned channels) {
    format_ = &format;
    channels_ = channels;
}

// Direction 0 in test_rate asks for the exact rate, with no rounding up or down.
bool AlsaStream::supportsRate(unsigned rate) const {
    HardwareParams hw;
    if (!hw.valid() || snd_pcm_hw_params_any(pcm_, hw.get()) < 0) return false;
    if (snd_pcm_hw_params_set_access(pcm_, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm_, hw.get(), format_->format) < 0 ||
        snd_pcm_hw_params_set_channels(pcm_, hw.get(), channels_) < 0)
        return false;
    // Resampling inside ALSA would hide the device's real rate; the host asks for that.
    snd_pcm_hw_params_set_rate_resample(pcm_, hw.get(), 0);
    return snd_pcm_hw_params_test_rate(pcm_, hw.get(), rate, 0) == 0;
}

// Returns the requested rate unchanged when probing fails, so a failed probe looks like an exact
// match. Otherwise a device limited to 48000 Hz asked for 44100 returns 48000.
unsigned AlsaStream::nearestRate(unsigned rate) const {
    HardwareParams hw;
    if (!hw.valid() || snd_pcm_hw_params_any(pcm_, hw.get()) < 0) return rate;
    snd_pcm_hw_params_set_access(pcm_, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    snd_pcm_hw_params_set_format(pcm_, hw.get(), format_->format);
    snd_pcm_hw_params_set_channels(pcm_, hw.get(), channels_);
    snd_pcm_hw_params_set_rate_resample(pcm_, hw.get(), 0);
    unsigned nearest = rate;
    int dir = 0;
    if (snd_pcm_hw_params_set_rate_near(pcm_, hw.get(), &nearest, &dir) < 0) return rate;
    return nearest;
}

// Dropping and freeing the current hardware setup first lets a configured stream be configured
// again.
bool AlsaStream::configure(unsigned rate, snd_pcm_uframes_t period, unsigned periods,
                           std::string& error) {
    const std::string where =
        std::string(isCapture() ? "capture" : "playback") + " device '" + device_ + "'";
    snd_pcm_drop(pcm_);
    snd_pcm_hw_free(pcm_);
    HardwareParams hw;
    if (!hw.valid()) {
        error = "out of memory";
        return false;
    }
    int result = snd_pcm_hw_params_any(pcm_, hw.get());
    if (result < 0) {
        error = describe(("no parameters for the " + where).c_str(), result);
        return false;
    }
    struct Step {
        const char* what;
        int result;
    };
    // Only a hint: the buffer is set with _near, so 256 frames times 2 periods asks for 512 but
    // the device may round that.
    snd_pcm_uframes_t bufferFrames = period * periods;
    // The setters run in the order of the braced list, each one narrowing the set further. They
    // all run even after one fails, but only the first failure is reported.
    const Step steps[] = {
        {"interleaved access",
         snd_pcm_hw_params_set_access(pcm_, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED)},
        {"resampling off", snd_pcm_hw_params_set_rate_resample(pcm_, hw.get(), 0)},
        {snd_pcm_format_name(format_->format),
         snd_pcm_hw_params_set_format(pcm_, hw.get(), format_->format)},
        {"channel count", snd_pcm_hw_params_set_channels(pcm_, hw.get(), channels_)},
        {"sample rate", snd_pcm_hw_params_set_rate(pcm_, hw.get(), rate, 0)},
        {"period size", snd_pcm_hw_params_set_period_size(pcm_, hw.get(), period, 0)},
        {"buffer size", snd_pcm_hw_params_set_buffer_size_near(pcm_, hw.get(), &bufferFrames)},
    };
    for (const Step& step : steps) {
        if (step.result < 0) {
            error = "the " + where + " refuses " + step.what + ": " + snd_strerror(step.result);
            return false;
        }
    }
    result = snd_pcm_hw_params(pcm_, hw.get());
    if (result < 0) {
        error = describe(("the " + where + " refuses the parameters").c_str(), result);
        return false;
    }
    // Reads back the size actually granted; for a 256-frame period, anything under 512 frames
    // cannot hold the two halves.
    snd_pcm_hw_params_get_buffer_size(hw.get(), &bufferFrames);
    if (bufferFrames < 2 * period) {
        error = "the " + where + " has no room for two periods";
        return false;
    }

    // The start threshold at the boundary means writes never start the device by themselves.
    // avail_min of one period makes snd_pcm_wait return only when a whole period is ready.
    SoftwareParams sw;
    snd_pcm_uframes_t boundary = 0;
    if (!sw.valid() || snd_pcm_sw_params_current(pcm_, sw.get()) < 0 ||
        snd_pcm_sw_params_get_boundary(sw.get(), &boundary) < 0 ||
        // Started by the driver, never by a threshold, so that both directions start together.
        snd_pcm_sw_params_set_start_threshold(pcm_, sw.get(), boundary) < 0 ||
        snd_pcm_sw_params_set_avail_min(pcm_, sw.get(), period) < 0 ||
        snd_pcm_sw_params(pcm_, sw.get()) < 0) {
        error = "the " + where + " refuses its software parameters";
        return false;
    }
    period_ = period;
    bufferFrames_ = bufferFrames;
    // One period of interleaved frames; for example 256 frames of 2 channels at 4 bytes each is
    // 2048 bytes, all zeroed.
    interleaved_.assign(period * frameBytes(), 0);
    return true;
}

// Writes zeros in chunks of at most one period until the granted buffer is covered. Because of the
// start threshold, filling the buffer does not start the device.
bool AlsaStream::prefill() {
    // Signed integer and float formats alike are silent at all-zero bytes.
    std::vector<uint8_t> silence(period_ * frameBytes(), 0);
    snd_pcm_uframes_t left = bufferFrames_;
    while (left > 0) {
        const snd_pcm_uframes_t chunk = left < period_ ? left : period_;
        const snd_pcm_sframes_t n = snd_pcm_writei(pcm_, silence.data(), chunk);
        if (n == -EAGAIN) break;  // the device took less than its buffer size: full anyway
        if (n < 0) {
            lastError_ = static_cast<int>(n);
            return false;
        }
        left -= static_cast<snd_pcm_uframes_t>(n);
    }
    return true;
}

// A suspended device gets up to 50 resume attempts, each after waiting up to 100 ms, so about five
// seconds at most. Drop and prepare then follow whatever resume returned. The start threshold
// keeps the device from starting on its own, so the caller has to start it again.
void AlsaStream::recover(int error) {
    // A suspended device must be woken before it can be prepared again.
    if (error == -ESTRPIPE)
        for (int tries = 0; tries < 50 && snd_pcm_resume(pcm_) == -EAGAIN; ++tries)
            snd_pcm_wait(pcm_, 100);
    snd_pcm_drop(pcm_);
    snd_pcm_prepare(pcm_);
}

// An error and a negative delay are both reported as 0, so the caller cannot tell them from an
// empty queue.
snd_pcm_sframes_t AlsaStream::delay() const {
    snd_pcm_sframes_t frames = 0;
    if (snd_pcm_delay(pcm_, &frames) < 0 || frames < 0) return 0;
    return frames;
}

}  // namespace zavo::alsa
