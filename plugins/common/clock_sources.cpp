/*
 * Answers the host's clock-source queries for a device with a fixed number of sources:
 * describeClockSources fills the records and checkClockSource checks an index.
 */
#include "plugins/common/clock_sources.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "plugins/common/driver_object.h"
#include "plugins/common/failure_codes.h"

namespace zavo::plugin {

int32_t describeClockSources(ClockSourceRecord* sources, int32_t* count, int32_t available,
                             int32_t current, const char* firstName) {
    if (count == nullptr) return failures::kInvalidArgument;
    // The host's room is cut to the number of sources. With 3 sources and *count 8, 3 records are
    // filled. A negative *count or available gives 0, and then a null list is accepted.
    const int32_t filled = std::clamp(*count, 0, std::max(available, 0));
    if (filled > 0 && sources == nullptr) return failures::kInvalidArgument;
    for (int32_t i = 0; i < filled; ++i) {
        ClockSourceRecord& s = sources[i];
        std::memset(&s, 0, sizeof s);
        s.index = i;
        s.associatedChannel = -1;
        s.associatedGroup = -1;
        s.isCurrentSource = i == current ? 1 : 0;
        if (i == 0)
            copyText(s.name, sizeof s.name, firstName);
        else
            std::snprintf(s.name, sizeof s.name, "Source %d", static_cast<int>(i));
    }
    *count = filled;
    return 0;
}

std::optional<std::string> checkClockSource(int32_t index, int32_t available) {
    if (index >= 0 && index < available) return std::nullopt;
    return "no clock source " + std::to_string(index);
}

}  // namespace zavo::plugin
