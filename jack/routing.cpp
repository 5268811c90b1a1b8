#include "jack/routing.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "jack/midi_buffer.h"
#include "protocol/shared_region.h"

namespace zavo::jack {

void fillInputs(const Routing& routing, const float* const* inputs, int32_t inputCount,
                int32_t frames) {
    const size_t n = static_cast<size_t>(frames);
    for (const Routing::Port& in : routing.inputs) {
        if (in.midi) {
            resetMidiBuffer(in.buffer, kMaxFrames * sizeof(float), static_cast<uint32_t>(frames));
            continue;
        }
        // A copy, never the driver's samples themselves: they are every client's input, and
        // a program may write into its input buffers.
        bool first = true;
        for (const int c : in.channels) {
            if (c >= inputCount) break;
            const float* source = inputs[c];
            if (first)
                std::copy_n(source, n, in.buffer);
            else
                for (size_t i = 0; i < n; ++i) in.buffer[i] += source[i];
            first = false;
        }
        if (first) std::fill_n(in.buffer, n, 0.0f);
    }
}

bool mixOutputs(const Routing& routing, float* const* outputs, int32_t outputCount,
                int32_t frames) {
    const size_t n = static_cast<size_t>(frames);
    bool played = false;
    for (const Routing::Port& out : routing.outputs) {
        if (out.midi) {
            resetMidiBuffer(out.buffer, kMaxFrames * sizeof(float), static_cast<uint32_t>(frames));
            continue;
        }
        for (const int c : out.channels) {
            if (c >= outputCount) break;
            float* target = outputs[c];
            for (size_t i = 0; i < n; ++i) target[i] += out.buffer[i];
            played = true;
        }
    }
    return played;
}

const Routing* RoutingSlot::acquire() {
    // Marked before it is read again: a replace that swapped in between sees the mark on
    // the old table, or this thread sees the new one.
    for (;;) {
        Routing* table = current_.load(std::memory_order_acquire);
        inUse_.store(table, std::memory_order_seq_cst);
        if (current_.load(std::memory_order_seq_cst) == table) return table;
    }
}

void RoutingSlot::replace(std::unique_ptr<Routing> next) {
    Routing* old = current_.exchange(next.release(), std::memory_order_seq_cst);
    // A cycle lasts at most a period (8192 frames at 8 kHz: about a second).
    while (inUse_.load(std::memory_order_seq_cst) == old)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    delete old;
}

}  // namespace zavo::jack
