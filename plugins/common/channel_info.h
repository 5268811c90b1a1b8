#pragma once
// The channel-description slot (getChannelInfo) as every device answers it.

#include <cstdint>
#include <optional>
#include <string>

#include "drivers/zavo_driver.h"
#include "plugins/common/channel_buffers.h"

namespace zavo::plugin {

// How a device names its channels: "<input> 1", "<output> 1", ...
struct ChannelNames {
    const char* input = "In";
    const char* output = "Out";
};

// Describes channel `info->channel` of the direction `info->isInput` of a device with
// `inputs` and `outputs` channels: the channel number as the driver's value, the sample type
// `sampleTypeOf(input, channel)`, whether `buffers` has a buffer for it, and its name.
// Nothing when described, else the refusal's text (for failures::kInvalidArgument).
template <typename SampleTypeOf>
std::optional<std::string> describeChannel(ChannelInfoRecord* info, int32_t inputs,
                                           int32_t outputs, const ChannelBuffers& buffers,
                                           SampleTypeOf sampleTypeOf, ChannelNames names = {});

// What describeChannel writes, once the channel is known to exist.
void nameChannel(ChannelInfoRecord& info, int32_t active, int32_t sampleType, ChannelNames names);

template <typename SampleTypeOf>
std::optional<std::string> describeChannel(ChannelInfoRecord* info, int32_t inputs,
                                           int32_t outputs, const ChannelBuffers& buffers,
                                           SampleTypeOf sampleTypeOf, ChannelNames names) {
    if (info == nullptr) return "getChannelInfo: no record";
    const bool input = info->isInput != 0;
    const int32_t c = info->channel;
    if (c < 0 || c >= (input ? inputs : outputs)) return "no channel " + std::to_string(c);
    nameChannel(*info, buffers.isActive(input, c), sampleTypeOf(input, c), names);
    return std::nullopt;
}

}  // namespace zavo::plugin
