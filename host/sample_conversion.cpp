#include <cmath>
#include <cstring>

#include "host/channel_format.h"

namespace zavo {

namespace {

struct TypeRow {
    int32_t type;
    int32_t width;
    int32_t shift;
    bool swap;
    bool isFloat;
};

constexpr TypeRow kSampleTypes[] = {
    {0, 16, 0, true, false},   {1, 24, 0, true, false},   {2, 32, 0, true, false},
    {3, 32, 0, true, true},    {8, 32, 16, true, false},  {9, 32, 14, true, false},
    {10, 32, 12, true, false}, {11, 32, 8, true, false},  {16, 16, 0, false, false},
    {17, 24, 0, false, false}, {18, 32, 0, false, false}, {19, 32, 0, false, true},
    {24, 32, 16, false, false}, {25, 32, 14, false, false}, {26, 32, 12, false, false},
    {27, 32, 8, false, false},
};

// The double nearest to 1 / 2147483647: full-scale positive input becomes exactly 1.0.
constexpr double kIntToFloat = 4.656612875245797e-10;

inline int32_t floatToInt(float value) {
    // A non-number becomes silence rather than an arbitrary integer.
    if (std::isnan(value)) return 0;
    if (value >= 1.0f) return 2147483647;
    if (value <= -1.0f) return INT32_MIN;
    return static_cast<int32_t>(static_cast<double>(value) * 2147483648.0);
}

}  // namespace

void describeFormat(ChannelFormat& format, int32_t type) {
    format.width = 0;
    format.shift = 0;
    format.swap = false;
    format.isFloat = false;
    for (const TypeRow& row : kSampleTypes) {
        if (row.type != type) continue;
        format.width = row.width;
        format.shift = row.shift;
        format.swap = row.swap;
        format.isFloat = row.isFloat;
        return;
    }
}

void swapSampleBytes(void* samples, int32_t bytesPerSample, int32_t n) {
    auto* p = static_cast<uint8_t*>(samples);
    switch (bytesPerSample) {
        case 2:
            for (int32_t i = 0; i < n; ++i, p += 2) std::swap(p[0], p[1]);
            break;
        case 3:
            for (int32_t i = 0; i < n; ++i, p += 3) std::swap(p[0], p[2]);
            break;
        case 4:
            for (int32_t i = 0; i < n; ++i, p += 4) {
                uint32_t v;
                std::memcpy(&v, p, 4);
                v = __builtin_bswap32(v);
                std::memcpy(p, &v, 4);
            }
            break;
        default:
            break;
    }
}

void widenInt16(void* samples, int32_t n) {
    auto* bytes = static_cast<uint8_t*>(samples);
    for (int32_t i = n - 1; i >= 0; --i) {
        int16_t v;
        std::memcpy(&v, bytes + 2 * i, 2);
        const int32_t wide = static_cast<int32_t>(static_cast<uint32_t>(v) << 16);
        std::memcpy(bytes + 4 * i, &wide, 4);
    }
}

void widenInt24(void* samples, int32_t n) {
    auto* bytes = static_cast<uint8_t*>(samples);
    for (int32_t i = n - 1; i >= 0; --i) {
        const uint8_t* s = bytes + 3 * i;
        const uint32_t v = (uint32_t{s[0]} << 8) | (uint32_t{s[1]} << 16) | (uint32_t{s[2]} << 24);
        const int32_t wide = static_cast<int32_t>(v);
        std::memcpy(bytes + 4 * i, &wide, 4);
    }
}

void convertToFloat(const ChannelFormat& format, const void* source, float* target, int32_t n) {
    if (format.shift != 0) {
        const auto* s = static_cast<const uint8_t*>(source);
        for (int32_t j = 0; j < n; ++j) {
            uint32_t v;
            std::memcpy(&v, s + 4 * j, 4);
            const int32_t shifted = static_cast<int32_t>(v << format.shift);
            std::memcpy(target + j, &shifted, 4);
        }
    } else if (format.width == 16) {
        std::memcpy(target, source, 2 * static_cast<size_t>(n));
        widenInt16(target, n);
    } else if (format.width == 24) {
        std::memcpy(target, source, 3 * static_cast<size_t>(n));
        widenInt24(target, n);
    } else {
        std::memcpy(target, source, 4 * static_cast<size_t>(n));
    }
    if (format.isFloat) return;
    for (int32_t j = 0; j < n; ++j) {
        int32_t v;
        std::memcpy(&v, target + j, 4);
        target[j] = static_cast<float>(v * kIntToFloat);
    }
}

void convertFromFloat(const ChannelFormat& format, float* accumulator, void* target, int32_t n) {
    auto* out = static_cast<uint8_t*>(target);
    if (format.isFloat) {
        for (int32_t j = 0; j < n; ++j) {
            const float v = std::isnan(accumulator[j]) ? 0.0f : accumulator[j];
            std::memcpy(out + 4 * j, &v, 4);
        }
    } else {
        // The integers replace the floats in the accumulator, then go out by width.
        auto* ints = reinterpret_cast<int32_t*>(accumulator);
        for (int32_t j = 0; j < n; ++j) ints[j] = floatToInt(accumulator[j]);
        if (format.width == 32 && format.shift != 0) {
            for (int32_t j = 0; j < n; ++j) {
                const int32_t v = ints[j] >> format.shift;
                std::memcpy(out + 4 * j, &v, 4);
            }
        } else if (format.width == 32) {
            std::memcpy(out, ints, 4 * static_cast<size_t>(n));
        } else if (format.width == 24) {
            for (int32_t j = 0; j < n; ++j) {
                const auto v = static_cast<uint32_t>(ints[j]);
                out[3 * j] = static_cast<uint8_t>(v >> 8);
                out[3 * j + 1] = static_cast<uint8_t>(v >> 16);
                out[3 * j + 2] = static_cast<uint8_t>(v >> 24);
            }
        } else if (format.width == 16) {
            for (int32_t j = 0; j < n; ++j) {
                const auto v = static_cast<int16_t>(static_cast<uint32_t>(ints[j]) >> 16);
                std::memcpy(out + 2 * j, &v, 2);
            }
        }
    }
    if (format.swap) swapSampleBytes(target, format.width / 8, n);
}

}  // namespace zavo
