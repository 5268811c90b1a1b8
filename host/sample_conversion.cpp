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

void mixSamples(float* accumulator, const float* samples, int32_t n) {
    for (int32_t f = 0; f < n; ++f) accumulator[f] += samples[f];
}

// The conversion kernels run once per channel per cycle over up to 8192 samples. Each type
// is one pass straight into its target, written so that the compiler vectorises it; on
// machines with AVX2 a second copy of each kernel is picked at load time.
#if defined(__x86_64__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define ZAVO_KERNEL __attribute__((target_clones("avx2", "default")))
#else
#define ZAVO_KERNEL
#endif

namespace {

inline uint32_t load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}
inline uint16_t load16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}
inline void store32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline void store16(uint8_t* p, uint16_t v) { std::memcpy(p, &v, 2); }
inline uint16_t swap16(uint16_t v) { return static_cast<uint16_t>((v >> 8) | (v << 8)); }

// Left-justified 32-bit integer to float, computed in double precision.
inline float scaled(int32_t v) { return static_cast<float>(v * kIntToFloat); }

template <bool kSwap>
ZAVO_KERNEL void int16ToFloat(uint8_t* s, float* t, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        uint16_t raw = load16(s + 2 * j);
        if constexpr (kSwap) {
            raw = swap16(raw);
            store16(s + 2 * j, raw);
        }
        t[j] = scaled(static_cast<int32_t>(uint32_t{raw} << 16));
    }
}

inline int32_t packed24(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 8) | (uint32_t{p[1]} << 16) |
                                (uint32_t{p[2]} << 24));
}

ZAVO_KERNEL void int24ToFloat(uint8_t* s, float* t, int32_t n, bool swap) {
    if (swap) swapSampleBytes(s, 3, n);
    // Four-byte loads of three-byte samples: all but the last sample may read one byte on.
    int32_t j = 0;
    for (; j + 1 < n; ++j) t[j] = scaled(static_cast<int32_t>(load32(s + 3 * j) << 8));
    for (; j < n; ++j) t[j] = scaled(packed24(s + 3 * j));
}

template <bool kSwap>
ZAVO_KERNEL void int32ToFloat(uint8_t* s, float* t, int32_t n, int32_t shift) {
    for (int32_t j = 0; j < n; ++j) {
        uint32_t raw = load32(s + 4 * j);
        if constexpr (kSwap) {
            raw = __builtin_bswap32(raw);
            store32(s + 4 * j, raw);
        }
        t[j] = scaled(static_cast<int32_t>(raw << shift));
    }
}

template <bool kSwap>
ZAVO_KERNEL void float32In(uint8_t* s, float* t, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        uint32_t raw = load32(s + 4 * j);
        if constexpr (kSwap) {
            raw = __builtin_bswap32(raw);
            store32(s + 4 * j, raw);
        }
        std::memcpy(t + j, &raw, 4);
    }
}

// Clip to -1..+1, scale by 2^31 and truncate, +1.0 giving 2147483647; a non-number gives 0.
// Scaling a float by a power of two is exact, so this equals the computation in double.
inline int32_t toInt(float v) {
    float c = v == v ? v : 0.0f;
    c = c > 1.0f ? 1.0f : c;
    c = c < -1.0f ? -1.0f : c;
    float m = c * 2147483648.0f;
    m = m > 2147483520.0f ? 2147483520.0f : m;  // the largest float below 2^31
    const int32_t r = static_cast<int32_t>(m);
    return c >= 1.0f ? 2147483647 : r;
}

template <bool kSwap>
ZAVO_KERNEL void floatToInt32(const float* acc, uint8_t* t, int32_t n, int32_t shift) {
    for (int32_t j = 0; j < n; ++j) {
        const int32_t v = toInt(acc[j]);
        const auto out = static_cast<uint32_t>(v >> shift);
        store32(t + 4 * j, kSwap ? __builtin_bswap32(out) : out);
    }
}

template <bool kSwap>
ZAVO_KERNEL void floatToInt16(const float* acc, uint8_t* t, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        const int32_t v = toInt(acc[j]);
        const auto out = static_cast<uint16_t>(static_cast<uint32_t>(v) >> 16);
        store16(t + 2 * j, kSwap ? swap16(out) : out);
    }
}

ZAVO_KERNEL void floatToInt24(float* acc, uint8_t* t, int32_t n, bool swap) {
    auto* ints = reinterpret_cast<int32_t*>(acc);
    for (int32_t j = 0; j < n; ++j) ints[j] = toInt(acc[j]);
    // Overlapping four-byte stores, each next one overwriting the spare byte; the last
    // sample is written byte by byte so that nothing lands past the buffer.
    int32_t j = 0;
    for (; j + 1 < n; ++j) store32(t + 3 * j, static_cast<uint32_t>(ints[j]) >> 8);
    for (; j < n; ++j) {
        const auto u = static_cast<uint32_t>(ints[j]);
        t[3 * j] = static_cast<uint8_t>(u >> 8);
        t[3 * j + 1] = static_cast<uint8_t>(u >> 16);
        t[3 * j + 2] = static_cast<uint8_t>(u >> 24);
    }
    if (swap) swapSampleBytes(t, 3, n);
}

template <bool kSwap>
ZAVO_KERNEL void floatOut(const float* acc, uint8_t* t, int32_t n) {
    for (int32_t j = 0; j < n; ++j) {
        const float v = acc[j] == acc[j] ? acc[j] : 0.0f;
        uint32_t bits;
        std::memcpy(&bits, &v, 4);
        store32(t + 4 * j, kSwap ? __builtin_bswap32(bits) : bits);
    }
}

}  // namespace

ZAVO_KERNEL void swapSampleBytes(void* samples, int32_t bytesPerSample, int32_t n) {
    auto* p = static_cast<uint8_t*>(samples);
    if (bytesPerSample == 2) {
        for (int32_t i = 0; i < n; ++i) store16(p + 2 * i, swap16(load16(p + 2 * i)));
    } else if (bytesPerSample == 3) {
        for (int32_t i = 0; i < n; ++i) std::swap(p[3 * i], p[3 * i + 2]);
    } else if (bytesPerSample == 4) {
        for (int32_t i = 0; i < n; ++i) store32(p + 4 * i, __builtin_bswap32(load32(p + 4 * i)));
    }
}

void convertToFloat(const ChannelFormat& format, void* source, float* target, int32_t n) {
    auto* s = static_cast<uint8_t*>(source);
    const bool swap = format.swap;
    if (format.isFloat)
        swap ? float32In<true>(s, target, n) : float32In<false>(s, target, n);
    else if (format.width == 16)
        swap ? int16ToFloat<true>(s, target, n) : int16ToFloat<false>(s, target, n);
    else if (format.width == 24)
        int24ToFloat(s, target, n, swap);
    else if (format.width == 32)
        swap ? int32ToFloat<true>(s, target, n, format.shift)
             : int32ToFloat<false>(s, target, n, format.shift);
}

void convertFromFloat(const ChannelFormat& format, float* accumulator, void* target, int32_t n) {
    auto* t = static_cast<uint8_t*>(target);
    const bool swap = format.swap;
    if (format.isFloat)
        swap ? floatOut<true>(accumulator, t, n) : floatOut<false>(accumulator, t, n);
    else if (format.width == 32)
        swap ? floatToInt32<true>(accumulator, t, n, format.shift)
             : floatToInt32<false>(accumulator, t, n, format.shift);
    else if (format.width == 16)
        swap ? floatToInt16<true>(accumulator, t, n) : floatToInt16<false>(accumulator, t, n);
    else if (format.width == 24)
        floatToInt24(accumulator, t, n, swap);
}

}  // namespace zavo
