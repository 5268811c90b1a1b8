#pragma once
// A driver's present buffer set: for every channel of a request its two halves, and which
// channels have them (getChannelInfo's isActive).
//
// Threads: the control thread makes and clears the set, only while the device is stopped and
// under the driver's own lock; the device's thread reads the halves while it runs; isActive()
// may come from the control thread at any time.

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "drivers/zavo_driver.h"
#include "plugins/common/buffer_request.h"

namespace zavo::plugin {

// One channel's halves, in the driver's sample layout, in one zeroed allocation.
struct ChannelBuffer {
    int32_t channel = 0;
    int32_t bytes = 4;  // one sample
    std::unique_ptr<uint8_t[]> memory;
    uint8_t* half[2] = {nullptr, nullptr};
};

class ChannelBuffers {
public:
    // The device's channels, none of them with buffers.
    void setChannels(int32_t inputs, int32_t outputs);

    // Whether an existing channel has buffers now.
    int32_t isActive(bool input, int32_t channel) const;

    // Replaces the set with one for a request that passed checkChannels: halves of `frames`
    // samples of sampleBytes(isInput, channel) bytes each, whose addresses go into the list.
    // False when the memory runs out: the set is empty then, and so are the list's addresses.
    template <typename SampleBytes>
    bool allocate(BufferInfo* infos, int32_t count, int32_t frames, RequestedChannels requested,
                  SampleBytes sampleBytes);

    // No buffers, no channel active.
    void clear();

    const std::vector<ChannelBuffer>& inputs() const { return inputs_; }
    const std::vector<ChannelBuffer>& outputs() const { return outputs_; }
    // Where an output channel's buffer is in outputs(), or -1 (also for no such channel).
    int32_t outputIndex(int32_t channel) const {
        return channel >= 0 && channel < static_cast<int32_t>(outputIndex_.size())
                   ? outputIndex_[static_cast<size_t>(channel)]
                   : -1;
    }

private:
    std::vector<ChannelBuffer> inputs_;
    std::vector<ChannelBuffer> outputs_;
    std::vector<int32_t> outputIndex_;  // per output channel
    mutable std::mutex activeMutex_;    // the flags, which getChannelInfo reads at any time
    RequestedChannels active_;
};

template <typename SampleBytes>
bool ChannelBuffers::allocate(BufferInfo* infos, int32_t count, int32_t frames,
                              RequestedChannels requested, SampleBytes sampleBytes) {
    clear();
    std::vector<ChannelBuffer> inputs, outputs;
    std::vector<int32_t> outputIndex(requested.outputs.size(), -1);
    try {
        for (int32_t i = 0; i < count; ++i) {
            const bool input = infos[i].isInput != 0;
            ChannelBuffer b;
            b.channel = infos[i].channel;
            b.bytes = sampleBytes(input, b.channel);
            const size_t halfBytes = static_cast<size_t>(frames) * static_cast<size_t>(b.bytes);
            b.memory.reset(new uint8_t[2 * halfBytes]());
            b.half[0] = b.memory.get();
            b.half[1] = b.memory.get() + halfBytes;
            if (!input)
                outputIndex[static_cast<size_t>(b.channel)] = static_cast<int32_t>(outputs.size());
            (input ? inputs : outputs).push_back(std::move(b));
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    size_t nextInput = 0, nextOutput = 0;
    for (int32_t i = 0; i < count; ++i) {
        const ChannelBuffer& b =
            infos[i].isInput != 0 ? inputs[nextInput++] : outputs[nextOutput++];
        infos[i].buffers[0] = b.half[0];
        infos[i].buffers[1] = b.half[1];
    }
    inputs_ = std::move(inputs);
    outputs_ = std::move(outputs);
    outputIndex_ = std::move(outputIndex);
    std::lock_guard lock(activeMutex_);
    active_ = std::move(requested);
    return true;
}

}  // namespace zavo::plugin
