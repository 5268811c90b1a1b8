#pragma once
// What a headroom client writes into each output sample instead of a copy of its input, so
// that the device side can tell whole output from a missing client or a block of another
// cycle: a value fixed by the sample's frame position. Every value is a multiple of 2^-13
// below 1, so the sum of up to 16 clients' values is exact in a float.

#include <cstdint>

namespace zavo::bench {

inline float outputMarker(uint64_t frame) {
    return static_cast<float>((frame % 4095) + 1) / 8192.0f;
}

}  // namespace zavo::bench
