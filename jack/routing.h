#pragma once
// What the audio thread does with a client's ports in one cycle, as an immutable table: the
// input ports with the capture channels they receive, the output ports with the playback
// channels they are summed into. Built off the audio thread whenever ports or connections
// change and handed over through one atomic pointer (RoutingSlot); the cycle only reads it,
// takes no lock and allocates nothing.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct _jack_port;

namespace zavo::jack {

struct Routing {
    struct Port {
        _jack_port* port;
        float* buffer;             // the port's own samples
        bool midi;
        std::vector<int> channels; // driver channels, ascending
    };
    std::vector<Port> inputs;
    std::vector<Port> outputs;
};

// Before the program's process callback: every audio input port's buffer holds the sum of
// its capture channels (silence when none), every MIDI input port is an empty buffer.
void fillInputs(const Routing& routing, const float* const* inputs, int32_t inputCount,
                int32_t frames);
// After it: every audio output port is added into its playback channels, and every MIDI
// output port emptied (nothing carries MIDI here). Whether any port went to a channel.
bool mixOutputs(const Routing& routing, float* const* outputs, int32_t outputCount,
                int32_t frames);

// The table in use and its replacement. The audio thread marks the table it reads for the
// cycle; a replaced table is freed once no cycle reads it any more.
class RoutingSlot {
public:
    RoutingSlot() : current_(new Routing) {}
    ~RoutingSlot() { delete current_.load(); }
    RoutingSlot(const RoutingSlot&) = delete;
    RoutingSlot& operator=(const RoutingSlot&) = delete;

    // Audio thread: the table for this cycle, until release.
    const Routing* acquire();
    void release() { inUse_.store(nullptr, std::memory_order_release); }

    // Any other thread, one at a time: puts `next` in place and frees the table it
    // replaces once the cycle that may read it has ended.
    void replace(std::unique_ptr<Routing> next);

private:
    std::atomic<Routing*> current_;
    std::atomic<const Routing*> inUse_{nullptr};
};

}  // namespace zavo::jack
