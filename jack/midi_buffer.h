#pragma once
// A MIDI port's buffer: a header, the events' records growing up from it and their bytes
// growing down from the end. It lives in the port's sample buffer, so that a port of either
// type has one buffer of the same size.

#include <cstddef>
#include <cstdint>

namespace zavo::jack {

struct MidiEventRecord {
    uint32_t time;
    uint32_t size;
    uint32_t offset;  // of its bytes, from the buffer's start
};

struct MidiBufferHeader {
    uint32_t magic;
    uint32_t capacity;     // bytes of the whole buffer
    uint32_t eventCount;
    uint32_t dataStart;    // the lowest byte used by event data
    uint32_t lost;         // events that did not fit since the last reset
    uint32_t frames;       // the cycle's length: events lie in 0 .. frames - 1
};

inline constexpr uint32_t kMidiBufferMagic = 0x4D494449;  // "MIDI"

// Empties `buffer` of `capacity` bytes for a cycle of `frames`.
void resetMidiBuffer(void* buffer, uint32_t capacity, uint32_t frames);

}  // namespace zavo::jack
