#pragma once
// The sample types a driver may report for a channel (ChannelInfoRecord::sampleType), with
// the layout of each. This is the one table of them: the host's conversions, the bundled
// drivers' sample handling and the tools' type names are all read from it.
//
// Like zavo_driver.h, this header depends on nothing else of the project, so drivers can use it.

#include <cstdint>

namespace zavo {

// The numbers are those of the driver interface. Types below 16 are the big-endian twins of
// the little-endian types 16 higher.
enum SampleType : int32_t {
    kSampleInt16BE = 0,
    kSampleInt24BE = 1,  // packed into 3 bytes
    kSampleInt32BE = 2,
    kSampleFloat32BE = 3,
    kSampleInt32BE16 = 8,  // 16 significant bits in a 32-bit container, right-aligned
    kSampleInt32BE18 = 9,
    kSampleInt32BE20 = 10,
    kSampleInt32BE24 = 11,
    kSampleInt16LE = 16,
    kSampleInt24LE = 17,
    kSampleInt32LE = 18,
    kSampleFloat32LE = 19,
    kSampleInt32LE16 = 24,
    kSampleInt32LE18 = 25,
    kSampleInt32LE20 = 26,
    kSampleInt32LE24 = 27,
};

struct SampleTypeInfo {
    SampleType type;
    const char* name;  // as the tools show it
    int32_t bytes;     // one sample in a driver buffer: 2, 3 or 4
    int32_t bits;      // significant bits (32 for floats)
    // Narrow samples sit right-aligned (sign-extended) in a 4-byte container; shifting them
    // left by this many bits left-justifies them. 0 for every other type.
    int32_t shift;
    bool isFloat;
    bool bigEndian;

    constexpr int32_t containerBits() const { return 8 * bytes; }
};

inline constexpr SampleTypeInfo kSampleTypes[] = {
    {kSampleInt16BE, "int16 big-endian", 2, 16, 0, false, true},
    {kSampleInt24BE, "int24 packed big-endian", 3, 24, 0, false, true},
    {kSampleInt32BE, "int32 big-endian", 4, 32, 0, false, true},
    {kSampleFloat32BE, "float32 big-endian", 4, 32, 0, true, true},
    {kSampleInt32BE16, "int16 in 32 bits big-endian", 4, 16, 16, false, true},
    {kSampleInt32BE18, "int18 in 32 bits big-endian", 4, 18, 14, false, true},
    {kSampleInt32BE20, "int20 in 32 bits big-endian", 4, 20, 12, false, true},
    {kSampleInt32BE24, "int24 in 32 bits big-endian", 4, 24, 8, false, true},
    {kSampleInt16LE, "int16", 2, 16, 0, false, false},
    {kSampleInt24LE, "int24 packed", 3, 24, 0, false, false},
    {kSampleInt32LE, "int32", 4, 32, 0, false, false},
    {kSampleFloat32LE, "float32", 4, 32, 0, true, false},
    {kSampleInt32LE16, "int16 in 32 bits", 4, 16, 16, false, false},
    {kSampleInt32LE18, "int18 in 32 bits", 4, 18, 14, false, false},
    {kSampleInt32LE20, "int20 in 32 bits", 4, 20, 12, false, false},
    {kSampleInt32LE24, "int24 in 32 bits", 4, 24, 8, false, false},
};

// The row of `type`, or null for a number that names no type.
constexpr const SampleTypeInfo* findSampleType(int32_t type) {
    for (const SampleTypeInfo& info : kSampleTypes)
        if (info.type == type) return &info;
    return nullptr;
}

// The row of a type that exists; for the tables of the drivers, which name types directly.
constexpr const SampleTypeInfo& sampleTypeInfo(SampleType type) {
    return *findSampleType(type);
}

namespace sample_types_detail {
// The rows must agree with themselves: a shift that doesn't fill the container, or a
// big-endian type that isn't the twin of its little-endian one, would be a typo here.
constexpr bool consistent() {
    for (const SampleTypeInfo& info : kSampleTypes) {
        const bool narrowInWide = info.bytes == 4 && !info.isFloat;
        if (info.shift != (narrowInWide ? 32 - info.bits : 0)) return false;
        if (info.bits > info.containerBits()) return false;
        if (info.bytes < 4 && info.bits != info.containerBits()) return false;
        if (info.bigEndian != (info.type < 16)) return false;
        // Looked up by value, not through a pointer: the undefined-behaviour sanitizer's
        // checks make pointer tests non-constant for the compiler.
        const int32_t twinType = info.bigEndian ? info.type + 16 : info.type - 16;
        bool twinFound = false;
        for (const SampleTypeInfo& twin : kSampleTypes)
            twinFound = twinFound || (twin.type == twinType && twin.bytes == info.bytes &&
                                      twin.bits == info.bits && twin.isFloat == info.isFloat);
        if (!twinFound) return false;
    }
    return true;
}
static_assert(consistent());
}  // namespace sample_types_detail

}  // namespace zavo
