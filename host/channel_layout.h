#pragma once
// Which driver channels have buffers, and how their samples are laid out: a value that the
// driver host builds after it has asked the driver, and hands to the cycle whole while no
// cycle runs (BufferCycle::installLayout). The cycle only reads it.

#include <cstdint>
#include <vector>

#include "host/channel_format.h"
#include "protocol/shared_region.h"

namespace zavo {

class ChannelLayout {
public:
    ChannelLayout() = default;
    // `frames` per buffer half (at most kMaxFrames) for a driver of `inputs` and `outputs`
    // channels (at most kMaxChannels each); every channel unsupported and without a buffer
    // until described and given one.
    ChannelLayout(int32_t frames, int32_t inputs, int32_t outputs)
        : inputFormats_(static_cast<size_t>(inputs)),
          outputFormats_(static_cast<size_t>(outputs)),
          bufferFrames_(frames) {}

    // Driver channel `channel` carries samples of the driver's type `sampleType`.
    void describe(bool input, int32_t channel, int32_t sampleType) {
        describeFormat(formatsOf(input)[static_cast<size_t>(channel)], sampleType);
    }
    // Driver channel `channel` has a buffer with these two halves. In the order the buffers
    // were asked for, each channel once.
    void addBuffer(bool input, int32_t channel, void* half0, void* half1) {
        ChannelFormat& format = formatsOf(input)[static_cast<size_t>(channel)];
        format.buffers[0] = half0;
        format.buffers[1] = half1;
        if (input)
            createdInputs_[createdInputCount_++] = static_cast<int16_t>(channel);
        else
            createdOutputs_[createdOutputCount_++] = static_cast<int16_t>(channel);
    }

    int32_t bufferFrames() const { return bufferFrames_; }
    // Channels with a buffer, and the driver channel of the i-th of them.
    int32_t createdInputCount() const { return createdInputCount_; }
    int32_t createdOutputCount() const { return createdOutputCount_; }
    int32_t createdInput(int32_t i) const { return createdInputs_[i]; }
    int32_t createdOutput(int32_t a) const { return createdOutputs_[a]; }
    const ChannelFormat& inputFormat(int32_t channel) const {
        return inputFormats_[static_cast<size_t>(channel)];
    }
    const ChannelFormat& outputFormat(int32_t channel) const {
        return outputFormats_[static_cast<size_t>(channel)];
    }

private:
    std::vector<ChannelFormat>& formatsOf(bool input) { return input ? inputFormats_ : outputFormats_; }

    std::vector<ChannelFormat> inputFormats_;   // by driver channel
    std::vector<ChannelFormat> outputFormats_;  // by driver channel
    int32_t bufferFrames_ = 0;
    int32_t createdInputCount_ = 0;
    int32_t createdOutputCount_ = 0;
    int16_t createdInputs_[kMaxChannels] = {};
    int16_t createdOutputs_[kMaxChannels] = {};
};

}  // namespace zavo
