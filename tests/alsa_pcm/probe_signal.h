#pragma once
// What alsa_probe plays on its first channel (the second gets its negative): nonzero, exact
// in float, and different for 4000 frames in a row.

#include <cstdint>

namespace zavo::test {

inline float probeSample(uint64_t frame) {
    return static_cast<float>(frame % 4000 + 1) / 8192.0f;
}

}  // namespace zavo::test
