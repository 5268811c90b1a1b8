/*
 * Checks a createBuffers request in steps and returns the refusal's text, or nothing when a step
 * passes; checkChannels also yields the per-channel flags that ChannelBuffers::allocate takes.
 */
#include "plugins/common/buffer_request.h"

namespace zavo::plugin {

std::optional<std::string> checkRequestList(BufferInfo* infos, int32_t count) {
    if (count < 0 || (count > 0 && infos == nullptr)) return "createBuffers: bad request list";
    // Both halves of every entry are emptied before any other check, so a request refused at a
    // later step leaves no stale addresses.
    for (int32_t i = 0; i < count; ++i) infos[i].buffers[0] = infos[i].buffers[1] = nullptr;
    return std::nullopt;
}

std::optional<std::string> checkCallbacks(const DriverCallbacks* callbacks) {
    if (callbacks == nullptr) return "createBuffers: no callbacks";
    return std::nullopt;
}

std::optional<std::string> checkChannels(const BufferInfo* infos, int32_t count, int32_t inputs,
                                         int32_t outputs, RequestedChannels* requested) {
    // The flags go into a local copy and are moved into *requested only after every entry passes.
    // Each flag starts at 0, so a second entry for output 3 finds 1 and is refused.
    RequestedChannels wanted;
    wanted.inputs.assign(static_cast<size_t>(inputs), 0);
    wanted.outputs.assign(static_cast<size_t>(outputs), 0);
    for (int32_t i = 0; i < count; ++i) {
        const bool input = infos[i].isInput != 0;
        const int32_t c = infos[i].channel;
        auto& flags = input ? wanted.inputs : wanted.outputs;
        if (c < 0 || c >= static_cast<int32_t>(flags.size()))
            return std::string("createBuffers: no ") + (input ? "input " : "output ") +
                   std::to_string(c);
        if (flags[static_cast<size_t>(c)] != 0) return "createBuffers: channel requested twice";
        flags[static_cast<size_t>(c)] = 1;
    }
    *requested = std::move(wanted);
    return std::nullopt;
}

}  // namespace zavo::plugin
