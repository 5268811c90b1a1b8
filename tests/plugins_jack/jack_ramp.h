#pragma once
// The signal the tests' JACK client plays: a ramp of exact floats, repeating every 4096 frames.

#include <cstdint>

namespace zavo::test {

inline float rampValue(uint64_t frame) {
    return static_cast<float>(static_cast<int>(frame % 4096) - 2048) / 4096.0f;
}

}  // namespace zavo::test
