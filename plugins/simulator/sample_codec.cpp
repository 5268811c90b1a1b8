#include "plugins/simulator/sample_codec.h"

#include <cmath>
#include <cstring>
#include <limits>

namespace zavo::simulator {

namespace {

struct Format {
    int bytes;  // 0: not a known type
    int shift;  // right alignment of narrow samples inside a 32-bit container
    bool bigEndian;
    bool isFloat;
};

Format formatOf(int32_t type) {
    // Types below 16 are the big-endian twins of the little-endian types 16 higher.
    bool bigEndian = type >= 0 && type < 16;
    switch (bigEndian ? type + 16 : type) {
        case 16:
            return {2, 0, bigEndian, false};
        case 17:
            return {3, 0, bigEndian, false};
        case 18:
            return {4, 0, bigEndian, false};
        case 19:
            return {4, 0, bigEndian, true};
        case 24:
            return {4, 16, bigEndian, false};
        case 25:
            return {4, 14, bigEndian, false};
        case 26:
            return {4, 12, bigEndian, false};
        case 27:
            return {4, 8, bigEndian, false};
        default:
            return {0, 0, false, false};
    }
}

int32_t toFullScale(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 1.0) return std::numeric_limits<int32_t>::max();
    if (value <= -1.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value * 2147483648.0);
}

void storeBytes(uint32_t word, int bytes, bool bigEndian, uint8_t* out) {
    for (int i = 0; i < bytes; ++i) {
        uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
        out[bigEndian ? bytes - 1 - i : i] = byte;
    }
}

uint32_t loadBytes(const uint8_t* in, int bytes, bool bigEndian) {
    uint32_t word = 0;
    for (int i = 0; i < bytes; ++i) word |= uint32_t{in[bigEndian ? bytes - 1 - i : i]} << (8 * i);
    return word;
}

}  // namespace

int sampleBytes(int32_t type) {
    int bytes = formatOf(type).bytes;
    return bytes == 0 ? 4 : bytes;
}

bool isKnownSampleType(int32_t type) {
    return formatOf(type).bytes != 0;
}

void encodeSample(double value, int32_t type, uint8_t* out) {
    Format f = formatOf(type);
    if (f.bytes == 0) {
        std::memset(out, 0, 4);
        return;
    }
    uint32_t word;
    if (f.isFloat) {
        float sample = static_cast<float>(value);
        std::memcpy(&word, &sample, 4);
    } else {
        int32_t full = toFullScale(value);
        int dropped = f.bytes == 2 ? 16 : f.bytes == 3 ? 8 : f.shift;
        word = static_cast<uint32_t>(full >> dropped);
    }
    storeBytes(word, f.bytes, f.bigEndian, out);
}

double decodeSample(const uint8_t* in, int32_t type) {
    Format f = formatOf(type);
    if (f.bytes == 0) return 0.0;
    uint32_t word = loadBytes(in, f.bytes, f.bigEndian);
    if (f.isFloat) {
        float sample;
        std::memcpy(&sample, &word, 4);
        return sample;
    }
    int lifted = f.bytes == 2 ? 16 : f.bytes == 3 ? 8 : f.shift;
    int32_t full = static_cast<int32_t>(word << lifted);
    return full / 2147483648.0;
}

}  // namespace zavo::simulator
