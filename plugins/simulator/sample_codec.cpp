/*
 * Converts one sample between a double and its bytes, using the sample-type table's width, bit
 * count, float flag and byte order. Integer types go through a 32-bit full-scale value: encoding
 * shifts it right to the type's bits and decoding shifts back left, so the two round-trip exactly.
 * Unknown types encode as four zero bytes and decode as 0.
 */
#include "plugins/simulator/sample_codec.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "drivers/sample_types.h"

namespace zavo::simulator {

namespace {

// NaN becomes silence. The clip keeps value * 2^31 inside int32, so +1.0 gives 2147483647. Smaller
// values truncate toward zero, for example 0.5 gives 1073741824.
int32_t toFullScale(double value) {
    if (std::isnan(value)) return 0;
    if (value >= 1.0) return std::numeric_limits<int32_t>::max();
    if (value <= -1.0) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value * 2147483648.0);
}

void storeBytes(uint32_t word, int bytes, bool bigEndian, uint8_t* out) {
    for (int i = 0; i < bytes; ++i) {
        uint8_t byte = static_cast<uint8_t>(word >> (8 * i));
        // Byte i is the i-th least significant byte; big-endian order stores it counting from the
        // end.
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
    const SampleTypeInfo* info = findSampleType(type);
    return info != nullptr ? info->bytes : 4;
}

bool isKnownSampleType(int32_t type) {
    return findSampleType(type) != nullptr;
}

void encodeSample(double value, int32_t type, uint8_t* out) {
    const SampleTypeInfo* f = findSampleType(type);
    if (f == nullptr) {
        std::memset(out, 0, 4);
        return;
    }
    uint32_t word;
    if (f->isFloat) {
        float sample = static_cast<float>(value);
        std::memcpy(&word, &sample, 4);
    } else {
        // The bits below the sample's significant ones are dropped; what remains sits
        // right-aligned and sign-extended in its bytes.
        int32_t full = toFullScale(value);
        // The signed shift keeps the sign: at 16 bits, 0x40000000 becomes 0x4000. Only the low
        // f->bytes bytes are then stored.
        word = static_cast<uint32_t>(full >> (32 - f->bits));
    }
    storeBytes(word, f->bytes, f->bigEndian, out);
}

double decodeSample(const uint8_t* in, int32_t type) {
    const SampleTypeInfo* f = findSampleType(type);
    if (f == nullptr) return 0.0;
    uint32_t word = loadBytes(in, f->bytes, f->bigEndian);
    if (f->isFloat) {
        float sample;
        std::memcpy(&sample, &word, 4);
        return sample;
    }
    // Shifting left puts the sample's top bit at bit 31, so the cast restores its sign: 0x4000 at
    // 16 bits becomes 0x40000000, which decodes to 0.5.
    int32_t full = static_cast<int32_t>(word << (32 - f->bits));
    return full / 2147483648.0;
}

}  // namespace zavo::simulator
