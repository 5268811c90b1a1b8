/*
 * Wraps libsndfile so the tests can write a Sound to a file and read one back as interleaved float
 * frames, then find where audio begins and count zero crossings. When a file can't be opened,
 * readSound returns an empty Sound with rate and channels 0, so frameCount() is 0 and both
 * scanning helpers return at once.
 */
#pragma once
// Writing and reading the sound files the program tests exchange with the tools.

#include <sndfile.h>

#include <cmath>
#include <string>
#include <vector>

namespace zavo::test {

struct Sound {
    int rate = 0;
    int channels = 0;
    std::vector<float> frames;  // interleaved
    // The check on channels avoids dividing by zero; for example, 24000 floats in 2 channels give
    // 12000 frames.
    size_t frameCount() const {
        return channels > 0 ? frames.size() / static_cast<size_t>(channels) : 0;
    }
    // There is no bounds check: in stereo, frame 3, channel 1 is element 3*2+1 = 7.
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
    // The result is kept so that the file is closed whatever happens; a short write or a failed
    // close both give false.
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
    // The buffer is sized from the header; the count sf_readf_float returns is not checked, so a
    // short read leaves trailing zeros.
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

// Upward zero crossings of one channel within [begin, end).
inline int risingCrossings(const Sound& sound, int channel, size_t begin, size_t end) {
    int count = 0;
    // Starting at begin+1 keeps the previous sample in range, and a range shorter than two frames
    // counts 0; -0.1, 0.0, 0.2 counts once, at the 0.0.
    for (size_t f = begin + 1; f < end; ++f)
        count += sound.at(f - 1, channel) < 0.0f && sound.at(f, channel) >= 0.0f;
    return count;
}

}  // namespace zavo::test
