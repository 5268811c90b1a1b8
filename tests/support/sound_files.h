#pragma once
// Writing and reading the sound files the program tests exchange with the tools.

#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zavo::test {

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> frames;  // interleaved
    size_t frameCount() const {
        return channels > 0 ? frames.size() / static_cast<size_t>(channels) : 0;
    }
    float at(size_t frame, int channel) const {
        return frames[frame * static_cast<size_t>(channels) + static_cast<size_t>(channel)];
    }
};

inline bool writeSound(const std::string& path, const Sound& sound, int format) {
    SF_INFO info{};
    info.samplerate = sound.rate;
    info.channels = sound.channels;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (file == nullptr) return false;
    const auto frames = static_cast<sf_count_t>(sound.frameCount());
    const bool ok = sf_writef_float(file, sound.frames.data(), frames) == frames;
    return sf_close(file) == 0 && ok;
}

inline Sound readSound(const std::string& path) {
    Sound sound;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return sound;
    sound.rate = info.samplerate;
    sound.channels = info.channels;
    sound.frames.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
    sf_readf_float(file, sound.frames.data(), info.frames);
    sf_close(file);
    return sound;
}

// The first frame in which any channel is not zero, or frameCount().
inline size_t firstSound(const Sound& sound) {
    for (size_t f = 0; f < sound.frameCount(); ++f)
        for (int c = 0; c < sound.channels; ++c)
            if (sound.at(f, c) != 0.0f) return f;
    return sound.frameCount();
}

// Samples of the first two channels of a 48 kHz recording that differ from the simulator's
// input sines (0.5 sin(2 pi 440 (c + 1) k / 48000) on channel c), continued from the frame k0
// of the simulator's run where channel 0's first frames fit; -1 when they fit nowhere.
inline long offTheSimulatorsSine(const Sound& sound) {
    constexpr double kRate = 48000.0;
    const auto sine = [](double frequency, uint64_t k) {
        return 0.5 *
               std::sin(2.0 * M_PI * std::fmod(frequency * static_cast<double>(k), kRate) / kRate);
    };
    // 440 Hz repeats every 1200 frames at 48 kHz.
    long k0 = -1;
    for (long candidate = 0; candidate < 1200 && k0 < 0; ++candidate) {
        bool fits = true;
        for (size_t j = 0; j < 64 && fits; ++j)
            fits = std::fabs(sound.at(j, 0) - sine(440.0, static_cast<uint64_t>(candidate) + j)) <
                   1e-6;
        if (fits) k0 = candidate;
    }
    if (k0 < 0) return -1;
    long off = 0;
    for (size_t j = 0; j < sound.frameCount(); ++j) {
        off += std::fabs(sound.at(j, 0) - sine(440.0, static_cast<uint64_t>(k0) + j)) > 1e-6;
        off += std::fabs(sound.at(j, 1) - sine(880.0, static_cast<uint64_t>(k0) + j)) > 1e-6;
    }
    return off;
}

// Upward zero crossings of one channel within [begin, end).
inline int risingCrossings(const Sound& sound, int channel, size_t begin, size_t end) {
    int count = 0;
    for (size_t f = begin + 1; f < end; ++f)
        count += sound.at(f - 1, channel) < 0.0f && sound.at(f, channel) >= 0.0f;
    return count;
}

// The frequency of a tone on one channel within [begin, end), in hertz at `rate`: from the
// time between its first and last upward zero crossing, each placed between its two samples
// and counted only where the signal came from below -`hysteresis` and reaches +`hysteresis`
// before it falls again, so that ripple and noise near zero (a resampler's ringing at the
// tone's edges, the last bit of a narrow format) are no crossings. 0 without two crossings.
inline double toneFrequency(const Sound& sound, int channel, size_t begin, size_t end,
                            float hysteresis, double rate) {
    double first = -1.0, last = -1.0, candidate = -1.0;
    int periods = -1;
    bool below = false;
    for (size_t f = begin + 1; f < end; ++f) {
        const float before = sound.at(f - 1, channel), now = sound.at(f, channel);
        if (now < -hysteresis) {
            below = true;
            candidate = -1.0;
            continue;
        }
        if (!below) continue;
        if (before < 0.0f && now >= 0.0f)
            candidate = static_cast<double>(f - 1) + before / (before - now);
        if (candidate >= 0.0 && now > hysteresis) {
            if (first < 0.0) first = candidate;
            last = candidate;
            ++periods;
            below = false;
            candidate = -1.0;
        }
    }
    return periods > 0 ? periods * rate / (last - first) : 0.0;
}

// Where a sound on one channel is at least `level` loud: its first and last such frame.
inline std::pair<size_t, size_t> loudSpan(const Sound& sound, int channel, float level) {
    size_t first = sound.frameCount(), last = 0;
    for (size_t f = 0; f < sound.frameCount(); ++f)
        if (std::fabs(sound.at(f, channel)) >= level) {
            first = std::min(first, f);
            last = f;
        }
    return {first, last};
}

}  // namespace zavo::test
