#pragma once
// The transport every JACK client of this server shares. The graph object holds it as a
// state, a frame and the driver sample position that frame belongs to: a rolling transport
// is at frame + (position - reference) in the cycle that begins at `position`, so every
// client computes the same frame from the driver's own count without anyone advancing it.
// Each process keeps the latest copy here, for the audio thread to read without a lock.

#include <atomic>
#include <cstdint>

#include "jack/graph_layout.h"

namespace zavo::jack {

// A change that keeps the state (a locate).
inline constexpr uint32_t kTransportUnchanged = ~uint32_t{0};

struct TransportSnapshot {
    uint32_t state = kTransportStopped;
    uint64_t frame = 0;
    uint64_t reference = kPositionPending;
    uint32_t changes = 0;   // counts this process's sightings of a new state or frame
    uint32_t sequence = 0;  // the graph's sequence number it was read from or written with
};

// The transport's frame in the cycle that begins at driver position `position`.
inline uint64_t transportFrameAt(const TransportSnapshot& t, uint64_t position) {
    if (t.state != kTransportRolling || t.reference == kPositionPending || position < t.reference)
        return t.frame;
    return t.frame + (position - t.reference);
}

// One writer at a time (the caller orders them); readers on any thread, lock-free.
class SharedTransport {
public:
    void store(const TransportSnapshot& t) {
        const uint32_t s = sequence_.load(std::memory_order_relaxed);
        sequence_.store(s + 1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_release);
        state_.store(t.state, std::memory_order_relaxed);
        frame_.store(t.frame, std::memory_order_relaxed);
        reference_.store(t.reference, std::memory_order_relaxed);
        changes_.store(t.changes, std::memory_order_relaxed);
        graphSequence_.store(t.sequence, std::memory_order_relaxed);
        sequence_.store(s + 2, std::memory_order_release);
    }
    TransportSnapshot load() const {
        TransportSnapshot t;
        for (;;) {
            const uint32_t before = sequence_.load(std::memory_order_acquire);
            t.state = state_.load(std::memory_order_relaxed);
            t.frame = frame_.load(std::memory_order_relaxed);
            t.reference = reference_.load(std::memory_order_relaxed);
            t.changes = changes_.load(std::memory_order_relaxed);
            t.sequence = graphSequence_.load(std::memory_order_relaxed);
            std::atomic_thread_fence(std::memory_order_acquire);
            if ((before & 1) == 0 && sequence_.load(std::memory_order_relaxed) == before) return t;
        }
    }

private:
    std::atomic<uint32_t> sequence_{0};
    std::atomic<uint32_t> state_{kTransportStopped};
    std::atomic<uint64_t> frame_{0};
    std::atomic<uint64_t> reference_{kPositionPending};
    std::atomic<uint32_t> changes_{0};
    std::atomic<uint32_t> graphSequence_{0};
};

}  // namespace zavo::jack
