#pragma once
// The checks of a createBuffers call that every driver makes, with the texts the host shows
// when one fails. A driver makes them in this order, its own checks (its device is there, the
// buffer size suits it) between the callbacks and the channels:
//
//   if (auto refusal = plugin::checkRequestList(infos, count))
//       return fail(kInvalidArgument, *refusal);
//   if (auto refusal = plugin::checkCallbacks(callbacks)) return fail(kInvalidArgument, *refusal);
//   ... the driver's own checks ...
//   plugin::RequestedChannels requested;
//   if (auto refusal = plugin::checkChannels(infos, count, inputs, outputs, &requested))
//       return fail(kInvalidArgument, *refusal);
//
// Each check gives the refusal's text, or nothing when the request passes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "drivers/zavo_driver.h"

namespace zavo::plugin {

// The channels a request asks for: per direction one flag (1: asked for) per channel.
struct RequestedChannels {
    std::vector<uint8_t> inputs;
    std::vector<uint8_t> outputs;
};

// A list the driver can write to. Empties every buffer address in it first, so that a
// refused request leaves none behind.
std::optional<std::string> checkRequestList(BufferInfo* infos, int32_t count);
// The host's entry points are there.
std::optional<std::string> checkCallbacks(const DriverCallbacks* callbacks);
// Every channel exists (inputs and outputs are the device's counts) and is asked for once.
std::optional<std::string> checkChannels(const BufferInfo* infos, int32_t count, int32_t inputs,
                                         int32_t outputs, RequestedChannels* requested);

// The text of a request whose memory could not be had.
inline constexpr char kOutOfMemoryText[] = "createBuffers: out of memory";

}  // namespace zavo::plugin
