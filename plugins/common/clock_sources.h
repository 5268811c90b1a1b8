#pragma once
// The clock-source slots of a driver whose device offers a fixed number of sources.

#include <cstdint>
#include <optional>
#include <string>

#include "drivers/zavo_driver.h"

namespace zavo::plugin {

// getClockSources' answer for `available` sources of which `current` is in use: as many
// records as the host has room for (`*count` in), then `*count` records filled. Source 0 is
// named `firstName`, source N "Source N"; none belongs to a channel or group. 0, or
// failures::kInvalidArgument for a missing count or list.
int32_t describeClockSources(ClockSourceRecord* sources, int32_t* count, int32_t available,
                             int32_t current, const char* firstName);

// setClockSource's check: nothing when `index` is one of the `available` sources, else the
// refusal's text (for failures::kInvalidArgument).
std::optional<std::string> checkClockSource(int32_t index, int32_t available);

}  // namespace zavo::plugin
