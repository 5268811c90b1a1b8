// The conversions the cycle uses (vector kernels where the processor has them) against the
// one-sample-at-a-time definitions: same bits for every type, both directions, edge values
// and random data, at lengths that leave every possible remainder for the scalar tail.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "host/channel_format.h"

namespace zavo {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr int32_t kTypes[] = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
constexpr int32_t kLengths[] = {1, 2, 7, 8, 9, 15, 16, 17, 31, 33, 255, 256, 8191, 8192};

// 32-bit words that sit on the hard spots of the integer-to-float scaling: full scale, the
// most negative value, values around the points where rounding to float changes direction,
// and every sign and byte pattern.
std::vector<uint32_t> edgeWords() {
    std::vector<uint32_t> words = {0u,          1u,          0xFFFFFFFFu, 0x7FFFFFFFu, 0x80000000u,
                                   0x80000001u, 0x7FFFFF80u, 0x7FFFFF7Fu, 0x7FFFFFC0u, 0x7FFFFFBFu,
                                   0x00FFFFFFu, 0x01000001u, 0x01000003u, 0x40000000u, 0xC0000000u,
                                   0x00800000u, 0xFF800000u, 0x12345678u, 0x87654321u, 0x0000FFFFu,
                                   0xFFFF0000u, 0x00008000u, 0x80008000u, 0x7F7F7F7Fu};
    // Odd multiples of half a float step for several exponents: ties before the correction
    // of 1/2147483647 against 2^-31 decides them.
    for (int e = 25; e <= 31; ++e)
        for (uint32_t k : {1u, 3u, 5u, 0x7Fu})
            words.push_back(static_cast<uint32_t>((uint64_t{1} << (e - 1)) + (k << (e - 25))));
    return words;
}

// Driver bytes of n samples: the edge words (cut to the sample width) first, then random.
Bytes driverBytes(const ChannelFormat& format, int32_t n, std::mt19937& random) {
    const size_t bytes = static_cast<size_t>(format.width / 8);
    Bytes out(static_cast<size_t>(n) * bytes);
    const std::vector<uint32_t> edges = edgeWords();
    for (int32_t j = 0; j < n; ++j) {
        uint32_t word = static_cast<size_t>(j) < edges.size() ? edges[j] : random();
        if (format.isFloat && static_cast<size_t>(j) >= edges.size() && (j & 1) != 0) {
            const float f = std::uniform_real_distribution<float>(-2.0f, 2.0f)(random);
            std::memcpy(&word, &f, 4);
        }
        // Narrow types take the top bytes of the word, so that the edge patterns survive.
        word >>= 32 - 8 * bytes;
        for (size_t b = 0; b < bytes; ++b)
            out[j * bytes + b] = static_cast<uint8_t>(word >> (8 * b));
    }
    return out;
}

std::vector<float> edgeFloats() {
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float below1 = std::nextafter(1.0f, 0.0f);
    const float above1 = std::nextafter(1.0f, 2.0f);
    std::vector<float> values = {0.0f,
                                 -0.0f,
                                 1.0f,
                                 -1.0f,
                                 below1,
                                 -below1,
                                 above1,
                                 -above1,
                                 1.2f,
                                 -7.0f,
                                 0.5f,
                                 -0.5f,
                                 inf,
                                 -inf,
                                 nan,
                                 -nan,
                                 1e-45f,
                                 -1e-45f,
                                 1e-38f,
                                 3.0e-5f,
                                 -3.0e-5f,
                                 0.999969f,
                                 2.0f,
                                 -2.0f,
                                 1e30f,
                                 -1e30f,
                                 4.65661287e-10f,
                                 -4.65661287e-10f};
    float signalling;
    const uint32_t snan = 0x7FA00000u;
    std::memcpy(&signalling, &snan, 4);
    values.push_back(signalling);
    return values;
}

std::vector<float> accumulatorValues(int32_t n, std::mt19937& random) {
    std::vector<float> out(static_cast<size_t>(n));
    const std::vector<float> edges = edgeFloats();
    std::uniform_real_distribution<float> range(-1.5f, 1.5f);
    for (int32_t j = 0; j < n; ++j) {
        if (static_cast<size_t>(j) < edges.size()) {
            out[j] = edges[j];
        } else if (j % 5 == 0) {
            const uint32_t bits = random();  // any bit pattern, NaNs included
            std::memcpy(&out[j], &bits, 4);
        } else {
            out[j] = range(random);
        }
    }
    return out;
}

TEST(ConversionKernels, InputMatchesTheDefinitionBitForBit) {
    if (!vectorConversionKernels()) GTEST_SKIP() << "no vector kernels on this processor";
    std::mt19937 random(20240611);
    for (int32_t type : kTypes) {
        ChannelFormat format{};
        describeFormat(format, type);
        for (int32_t n : kLengths) {
            const Bytes original = driverBytes(format, n, random);
            Bytes reference = original, converted = original;
            // Exact sizes: a kernel reading past the buffer shows up under AddressSanitizer.
            std::vector<float> expected(static_cast<size_t>(n), -9.0f);
            std::vector<float> actual(static_cast<size_t>(n) + 1, -9.0f);
            convertToFloatReference(format, reference.data(), expected.data(), n);
            convertToFloat(format, converted.data(), actual.data(), n);
            ASSERT_EQ(std::memcmp(expected.data(), actual.data(), expected.size() * 4), 0)
                << "type " << type << " n " << n;
            EXPECT_EQ(actual.back(), -9.0f) << "wrote past the target, type " << type;
            // Big-endian samples are left byte-swapped in the driver's buffer.
            Bytes hostOrder = original;
            const size_t bytes = static_cast<size_t>(format.width / 8);
            if (format.swap)
                for (size_t j = 0; j < hostOrder.size(); j += bytes)
                    std::reverse(hostOrder.begin() + j, hostOrder.begin() + j + bytes);
            EXPECT_EQ(converted, hostOrder) << "type " << type << " n " << n;
            EXPECT_EQ(reference, hostOrder) << "type " << type << " n " << n;
        }
    }
}

// Samples of at most 24 significant bits are scaled to float in single precision, which must
// give the double-precision definition's bits for every value such a type can hold.
TEST(ConversionKernels, NarrowInputMatchesTheDefinitionForEveryValue) {
    if (!vectorConversionKernels()) GTEST_SKIP() << "no vector kernels on this processor";
    constexpr int32_t kNarrowTypes[] = {0, 1, 8, 9, 10, 11, 16, 17, 24, 25, 26, 27};
    constexpr int32_t kChunk = 1 << 16;
    for (int32_t type : kNarrowTypes) {
        ChannelFormat format{};
        describeFormat(format, type);
        const int bits = format.shift != 0 ? 32 - format.shift : format.width;
        const size_t bytes = static_cast<size_t>(format.width / 8);
        Bytes reference(kChunk * bytes);
        std::vector<float> expected(kChunk), actual(kChunk);
        uint64_t differing = 0;
        for (uint64_t first = 0; first < (uint64_t{1} << bits); first += kChunk) {
            // Sample k holds the value first + k, in the type's byte order.
            for (int32_t k = 0; k < kChunk; ++k) {
                const auto word = static_cast<uint32_t>(first + static_cast<uint64_t>(k));
                for (size_t b = 0; b < bytes; ++b)
                    reference[k * bytes + (format.swap ? bytes - 1 - b : b)] =
                        static_cast<uint8_t>(word >> (8 * b));
            }
            Bytes converted = reference;
            convertToFloatReference(format, reference.data(), expected.data(), kChunk);
            convertToFloat(format, converted.data(), actual.data(), kChunk);
            for (int32_t k = 0; k < kChunk; ++k)
                if (std::memcmp(&expected[k], &actual[k], 4) != 0) ++differing;
            ASSERT_EQ(converted, reference) << "type " << type << " from " << first;
        }
        EXPECT_EQ(differing, 0u) << "type " << type;
    }
}

TEST(ConversionKernels, OutputMatchesTheDefinitionBitForBit) {
    if (!vectorConversionKernels()) GTEST_SKIP() << "no vector kernels on this processor";
    std::mt19937 random(7);
    for (int32_t type : kTypes) {
        ChannelFormat format{};
        describeFormat(format, type);
        const size_t bytes = static_cast<size_t>(format.width / 8);
        for (int32_t n : kLengths) {
            const std::vector<float> sums = accumulatorValues(n, random);
            std::vector<float> a = sums, b = sums;
            Bytes expected(n * bytes, 0xEE);
            Bytes actual(n * bytes + 4, 0xEE);  // four guard bytes after the samples
            convertFromFloatReference(format, a.data(), expected.data(), n);
            convertFromFloat(format, b.data(), actual.data(), n);
            EXPECT_EQ(Bytes(actual.begin(), actual.begin() + n * bytes), expected)
                << "type " << type << " n " << n;
            EXPECT_EQ(Bytes(actual.end() - 4, actual.end()), Bytes(4, 0xEE))
                << "wrote past the target, type " << type << " n " << n;
        }
    }
}

TEST(ConversionKernels, MixingAddsEverySample) {
    std::mt19937 random(3);
    std::uniform_real_distribution<float> range(-1.0f, 1.0f);
    for (int32_t n : kLengths) {
        std::vector<float> accumulator(static_cast<size_t>(n) + 1), samples(static_cast<size_t>(n));
        for (float& v : accumulator) v = range(random);
        for (float& v : samples) v = range(random);
        std::vector<float> expected = accumulator;
        for (int32_t f = 0; f < n; ++f) expected[f] += samples[f];
        mixSamples(accumulator.data(), samples.data(), n);
        EXPECT_EQ(std::memcmp(accumulator.data(), expected.data(), accumulator.size() * 4), 0)
            << "n " << n;
    }
}

}  // namespace
}  // namespace zavo
