// The host's channel formats come from the one table of sample types: every type in it gets
// its container width and both conversions, and every other number gets none.

#include <gtest/gtest.h>

#include <iterator>

#include "drivers/sample_types.h"
#include "host/channel_format.h"

namespace zavo {
namespace {

TEST(SampleTypes, HostFormatsFollowTheTable) {
    int32_t supported = 0;
    for (int32_t type = -4; type < 64; ++type) {
        ChannelFormat format{};
        describeFormat(format, type);
        const SampleTypeInfo* info = findSampleType(type);
        if (info == nullptr) {
            EXPECT_EQ(format.width, 0) << type;
            EXPECT_EQ(format.toFloat, nullptr) << type;
            EXPECT_EQ(format.fromFloat, nullptr) << type;
            continue;
        }
        ++supported;
        EXPECT_EQ(format.width, 8 * info->bytes) << info->name;
        EXPECT_EQ(format.shift, info->shift) << info->name;
        EXPECT_EQ(format.swap, info->bigEndian) << info->name;
        EXPECT_EQ(format.isFloat, info->isFloat) << info->name;
        EXPECT_NE(format.toFloat, nullptr) << info->name;
        EXPECT_NE(format.fromFloat, nullptr) << info->name;
    }
    EXPECT_EQ(supported, static_cast<int32_t>(std::size(kSampleTypes)));
}

// A format refreshed to another type must not keep the old type's conversions.
TEST(SampleTypes, RedescribingReplacesTheConversions) {
    ChannelFormat format{};
    describeFormat(format, kSampleInt24BE);
    ChannelFormat fresh{};
    describeFormat(fresh, kSampleFloat32LE);
    describeFormat(format, kSampleFloat32LE);
    EXPECT_EQ(format.toFloat, fresh.toFloat);
    EXPECT_EQ(format.fromFloat, fresh.fromFloat);
    describeFormat(format, 5);
    EXPECT_EQ(format.toFloat, nullptr);
    EXPECT_EQ(format.fromFloat, nullptr);
}

}  // namespace
}  // namespace zavo
