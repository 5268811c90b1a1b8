/*
 * Fills a channel record once describeChannel has found that the channel exists.
 */
#include "plugins/common/channel_info.h"

#include <cstdio>
#include <cstring>

namespace zavo::plugin {

void nameChannel(ChannelInfoRecord& info, int32_t active, int32_t sampleType, ChannelNames names) {
    info.isActive = active;
    info.driverValue = info.channel;
    info.sampleType = sampleType;
    // The name is zeroed first so every byte after the terminator is zero. Numbering starts at 1,
    // so output channel 0 reads "Out 1".
    std::memset(info.name, 0, sizeof info.name);
    std::snprintf(info.name, sizeof info.name, "%s %d", info.isInput != 0 ? names.input : names.output,
                  static_cast<int>(info.channel + 1));
}

}  // namespace zavo::plugin
