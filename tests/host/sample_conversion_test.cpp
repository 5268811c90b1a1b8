// Every driver sample type in both directions, bit-exact against hand-computed bytes.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "host/channel_format.h"

namespace zavo {
namespace {

using Bytes = std::vector<uint8_t>;

struct InputCase {
    int32_t type;
    Bytes driver;   // one driver sample
    float expected;
};

// Driver sample -> float. 0.5 is 2^30 after justification; full scale and the most negative
// value land on +1.0 and -1.0.
const InputCase kInputs[] = {
    {16, {0xFF, 0x7F}, 0.999969482421875f},  // 0x7FFF -> 2147418112 before scaling
    {16, {0x00, 0x80}, -1.0f},
    {16, {0x00, 0x40}, 0.5f},
    {0, {0x40, 0x00}, 0.5f},
    {0, {0x80, 0x00}, -1.0f},
    {17, {0x00, 0x00, 0x40}, 0.5f},
    {17, {0x00, 0x00, 0x80}, -1.0f},
    {1, {0x40, 0x00, 0x00}, 0.5f},
    {18, {0xFF, 0xFF, 0xFF, 0x7F}, 1.0f},
    {18, {0x00, 0x00, 0x00, 0x80}, -1.0f},
    {2, {0x40, 0x00, 0x00, 0x00}, 0.5f},
    {19, {0x00, 0x00, 0xC0, 0x3F}, 1.5f},  // floats pass unchanged, beyond full scale too
    {3, {0x3F, 0xC0, 0x00, 0x00}, 1.5f},
    {24, {0x00, 0x40, 0x00, 0x00}, 0.5f},  // 16 bits in 32: 16384
    {24, {0x00, 0x80, 0xFF, 0xFF}, -1.0f},
    {8, {0x00, 0x00, 0x40, 0x00}, 0.5f},
    {25, {0x00, 0x00, 0x01, 0x00}, 0.5f},  // 18 bits: 65536
    {9, {0x00, 0x01, 0x00, 0x00}, 0.5f},
    {26, {0x00, 0x00, 0x04, 0x00}, 0.5f},  // 20 bits: 262144
    {10, {0x00, 0x04, 0x00, 0x00}, 0.5f},
    {27, {0x00, 0x00, 0x40, 0x00}, 0.5f},  // 24 bits: 4194304
    {27, {0x00, 0x00, 0x80, 0xFF}, -1.0f},
    {11, {0x00, 0x40, 0x00, 0x00}, 0.5f},
};

TEST(SampleConversion, DriverInputBecomesFloat) {
    for (const InputCase& c : kInputs) {
        ChannelFormat format{};
        describeFormat(format, c.type);
        // Two samples, so that widening from the last sample back is exercised.
        Bytes driver = c.driver;
        driver.insert(driver.end(), c.driver.begin(), c.driver.end());
        float target[2] = {7.0f, 7.0f};
        convertToFloat(format, driver.data(), target, 2);
        EXPECT_EQ(target[0], c.expected) << "type " << c.type;
        EXPECT_EQ(target[1], c.expected) << "type " << c.type;
        // Big-endian input is byte-swapped inside the driver's own buffer.
        Bytes swapped(c.driver.rbegin(), c.driver.rend());
        EXPECT_EQ(Bytes(driver.begin(), driver.begin() + c.driver.size()),
                  format.swap ? swapped : c.driver)
            << "type " << c.type;
    }
}

struct OutputCase {
    int32_t type;
    float sum;       // accumulated client output
    Bytes expected;  // one driver sample
};

const OutputCase kOutputs[] = {
    {16, 0.5f, {0x00, 0x40}},
    {16, -1.0f, {0x00, 0x80}},
    {16, 1.2f, {0xFF, 0x7F}},  // two clients at 0.6 each: clipped to full scale
    {0, 0.5f, {0x40, 0x00}},
    {17, 0.5f, {0x00, 0x00, 0x40}},
    {17, -1.0f, {0x00, 0x00, 0x80}},
    {1, -1.0f, {0x80, 0x00, 0x00}},
    {18, 1.2f, {0xFF, 0xFF, 0xFF, 0x7F}},
    {18, -1.0f, {0x00, 0x00, 0x00, 0x80}},
    {18, -7.0f, {0x00, 0x00, 0x00, 0x80}},
    {2, 0.5f, {0x40, 0x00, 0x00, 0x00}},
    {19, 1.5f, {0x00, 0x00, 0xC0, 0x3F}},  // floats are not clipped
    {3, 1.5f, {0x3F, 0xC0, 0x00, 0x00}},
    {24, 0.5f, {0x00, 0x40, 0x00, 0x00}},  // 16384
    {24, -1.0f, {0x00, 0x80, 0xFF, 0xFF}},  // sign kept by the arithmetic shift
    {8, 0.5f, {0x00, 0x00, 0x40, 0x00}},
    {25, 0.5f, {0x00, 0x00, 0x01, 0x00}},
    {9, 0.5f, {0x00, 0x01, 0x00, 0x00}},
    {26, 0.5f, {0x00, 0x00, 0x04, 0x00}},
    {10, 0.5f, {0x00, 0x04, 0x00, 0x00}},
    {27, 0.5f, {0x00, 0x00, 0x40, 0x00}},
    {11, 0.5f, {0x00, 0x40, 0x00, 0x00}},
    // A non-number becomes silence on integer channels and 0.0 on float channels.
    {18, NAN, {0x00, 0x00, 0x00, 0x00}},
    {16, NAN, {0x00, 0x00}},
    {19, NAN, {0x00, 0x00, 0x00, 0x00}},
    {3, -NAN, {0x00, 0x00, 0x00, 0x00}},
    // An infinity is full scale on every channel: a float device never gets one.
    {16, INFINITY, {0xFF, 0x7F}},
    {16, -INFINITY, {0x00, 0x80}},
    {19, INFINITY, {0x00, 0x00, 0x80, 0x3F}},
    {19, -INFINITY, {0x00, 0x00, 0x80, 0xBF}},
    {3, INFINITY, {0x3F, 0x80, 0x00, 0x00}},
    {19, 3.0e38f, {0xE6, 0xB1, 0x61, 0x7F}},  // finite sums stay as they are, however large
};

TEST(SampleConversion, MixedFloatBecomesDriverOutput) {
    // Long enough for a vector step and the one-sample tail after it.
    constexpr int32_t kSamples = 9;
    for (const OutputCase& c : kOutputs) {
        ChannelFormat format{};
        describeFormat(format, c.type);
        std::vector<float> accumulator(kSamples, c.sum);
        Bytes driver(kSamples * c.expected.size(), 0xEE);
        convertFromFloat(format, accumulator.data(), driver.data(), kSamples);
        Bytes all;
        for (int32_t j = 0; j < kSamples; ++j)
            all.insert(all.end(), c.expected.begin(), c.expected.end());
        EXPECT_EQ(driver, all) << "type " << c.type << " sum " << c.sum;
    }
}

TEST(SampleConversion, FullScaleAndMostNegativeOnEveryIntegerWidth) {
    struct Row {
        int32_t type;
        float sum;
        int64_t expected;  // the container read as a signed integer of its width
    };
    const Row rows[] = {{18, 1.0f, 2147483647}, {18, -1.0f, -2147483648LL},
                        {16, 1.0f, 32767},      {16, -1.0f, -32768},
                        {17, 1.0f, 8388607},    {17, -1.0f, -8388608}};
    for (const Row& r : rows) {
        ChannelFormat format{};
        describeFormat(format, r.type);
        float accumulator[1] = {r.sum};
        uint8_t out[4] = {};
        convertFromFloat(format, accumulator, out, 1);
        const int bytes = format.width / 8;
        uint32_t raw = 0;
        for (int b = 0; b < bytes; ++b) raw |= uint32_t{out[b]} << (8 * b);
        const int shift = 32 - format.width;
        const int64_t value = static_cast<int32_t>(raw << shift) >> shift;
        EXPECT_EQ(value, r.expected) << "type " << r.type << " sum " << r.sum;
    }
}

TEST(SampleConversion, UnsupportedTypesHaveNoWidth) {
    for (int32_t type : {-1, 4, 7, 12, 15, 20, 23, 28, 1000}) {
        ChannelFormat format{};
        format.width = 99;
        describeFormat(format, type);
        EXPECT_EQ(format.width, 0) << type;
        EXPECT_FALSE(format.isFloat || format.swap || format.shift != 0) << type;
    }
}

TEST(SampleConversion, InPlaceRoutines) {
    uint8_t three[6] = {1, 2, 3, 4, 5, 6};
    swapSampleBytes(three, 3, 2);
    EXPECT_EQ(Bytes(three, three + 6), (Bytes{3, 2, 1, 6, 5, 4}));
    uint8_t five[5] = {1, 2, 3, 4, 5};
    swapSampleBytes(five, 5, 1);  // no such sample size: untouched
    EXPECT_EQ(Bytes(five, five + 5), (Bytes{1, 2, 3, 4, 5}));

    // Packed samples widen into the same memory, the last sample first.
    int32_t words[3] = {};
    const int16_t packed16[3] = {1, -2, 0x7FFF};
    std::memcpy(words, packed16, sizeof packed16);
    widenInt16(words, 3);
    EXPECT_EQ(words[0], 1 << 16);
    EXPECT_EQ(words[1], -2 * 65536);
    EXPECT_EQ(words[2], 0x7FFF0000);

    const uint8_t packed24[9] = {0x01, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
    std::memcpy(words, packed24, sizeof packed24);
    widenInt24(words, 3);
    EXPECT_EQ(words[0], 1 << 8);
    EXPECT_EQ(words[1], -256);
    EXPECT_EQ(words[2], 0x7FFFFF00);
}

}  // namespace
}  // namespace zavo
