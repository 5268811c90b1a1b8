/*
 * Resets a driver's buffer set and reads its per-channel active flags; activeMutex_ guards the
 * flags because isActive may run on the control thread while the set changes.
 */
#include "plugins/common/channel_buffers.h"

#include <algorithm>

namespace zavo::plugin {

void ChannelBuffers::setChannels(int32_t inputs, int32_t outputs) {
    // clear() runs before the sizes change, so the old buffers are freed and no flag stays set.
    clear();
    outputIndex_.assign(static_cast<size_t>(outputs), -1);
    std::lock_guard lock(activeMutex_);
    active_.inputs.assign(static_cast<size_t>(inputs), 0);
    active_.outputs.assign(static_cast<size_t>(outputs), 0);
}

int32_t ChannelBuffers::isActive(bool input, int32_t channel) const {
    std::lock_guard lock(activeMutex_);
    return (input ? active_.inputs : active_.outputs)[static_cast<size_t>(channel)];
}

void ChannelBuffers::clear() {
    inputs_.clear();
    outputs_.clear();
    std::fill(outputIndex_.begin(), outputIndex_.end(), -1);
    std::lock_guard lock(activeMutex_);
    std::fill(active_.inputs.begin(), active_.inputs.end(), 0);
    std::fill(active_.outputs.begin(), active_.outputs.end(), 0);
}

}  // namespace zavo::plugin
