#pragma once
// One sample of a driver buffer to and from a number in the nominal range -1.0 .. +1.0, for
// every sample type the host knows. Integer samples use the full 32-bit scale internally, so
// a value decoded from an integer sample encodes back to the very same bits.

#include <cstdint>

namespace zavo::simulator {

// Bytes one sample of `type` takes in a buffer: 2, 3 or 4; 4 for types the host doesn't know.
int sampleBytes(int32_t type);
bool isKnownSampleType(int32_t type);

// Writes `value` as one sample of `type` at `out` (sampleBytes(type) bytes). Integer types clip
// to -1.0 .. +1.0 and scale by 2^31 with truncation (+1.0 gives the largest integer); samples
// narrower than their 32-bit container sit right-aligned and sign-extended in it; float types
// keep the value unclipped. Unknown types get zero bytes.
void encodeSample(double value, int32_t type, uint8_t* out);

// Reads one sample of `type` at `in`; the exact inverse of encodeSample for integer types.
// Unknown types read as 0.
double decodeSample(const uint8_t* in, int32_t type);

}  // namespace zavo::simulator
