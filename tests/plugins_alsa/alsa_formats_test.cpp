// The ALSA plug-in's format mapping against ALSA's own description of each format: a channel
// buffer holds device samples unchanged, so the sample type the host is told must have the
// device format's exact layout.

#include <gtest/gtest.h>

#include "drivers/sample_types.h"
#include "plugins/alsa/alsa_formats.h"

namespace zavo::alsa {
namespace {

TEST(AlsaFormatTable, EachFormatMapsToTheTypeOfItsLayout) {
    for (const FormatMapping& m : knownFormats()) {
        const char* name = snd_pcm_format_name(m.format);
        const SampleTypeInfo* info = findSampleType(m.sampleType);
        ASSERT_NE(info, nullptr) << name;
        EXPECT_EQ(m.bytes, info->bytes) << name;
        EXPECT_EQ(snd_pcm_format_physical_width(m.format), 8 * info->bytes) << name;
        EXPECT_EQ(snd_pcm_format_width(m.format), info->bits) << name;
        EXPECT_EQ(snd_pcm_format_big_endian(m.format) == 1, info->bigEndian) << name;
        EXPECT_EQ(snd_pcm_format_float(m.format) == 1, info->isFloat) << name;
        EXPECT_EQ(findFormat(m.format), &m) << name;
        EXPECT_EQ(findFormat(std::string(name)), &m) << name;
    }
}

}  // namespace
}  // namespace zavo::alsa
