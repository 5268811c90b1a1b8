/*
 * Computes the PCM's run-state transitions and applies them to the shared atomic word without a
 * lock. nextState is a pure table from state and event; apply retries a compare-exchange until the
 * word moves from the state it last read to that state's successor, or until the event no longer
 * applies.
 */
#include "alsa_pcm/stream_state.h"

namespace zavo::alsa_pcm {

std::optional<StreamState> nextState(StreamState state, StreamEvent event) {
    using S = StreamState;
    using E = StreamEvent;
    // Nothing brings a PCM back from the server's loss or a rate change: it must be opened
    // again, as a device that went away.
    if (state == S::Lost || state == S::RateChanged) return std::nullopt;
    switch (event) {
    // Prepare and Stop apply from any state not refused above, Xrun and Drained included.
    case E::Prepare:
    case E::Stop:
        return S::Idle;
    case E::Start:
        if (state == S::Idle) return S::Running;
        return std::nullopt;
    case E::Pause:
        if (state == S::Running) return S::Paused;
        return std::nullopt;
    case E::Resume:
        if (state == S::Paused) return S::Running;
        return std::nullopt;
    case E::Drain:
        if (state == S::Idle || state == S::Running) return S::Draining;
        return std::nullopt;
    case E::Underrun:
        if (state == S::Running) return S::Xrun;
        return std::nullopt;
    case E::Emptied:
        if (state == S::Draining) return S::Drained;
        return std::nullopt;
    case E::ServerLost:
        return S::Lost;
    case E::RateChanged:
        return S::RateChanged;
    }
    // Reached only for a value outside the listed events.
    return std::nullopt;
}

std::optional<StreamState> SharedStreamState::apply(StreamEvent event) {
    StreamState current = word_.load(std::memory_order_acquire);
    for (;;) {
        const std::optional<StreamState> next = nextState(current, event);
        if (!next) return std::nullopt;
        // On failure, including a spurious one, `current` is reloaded, so the next pass recomputes
        // from the newer state. For example, if ServerLost lands between an Underrun's load and
        // its exchange, the retry sees Lost and returns nothing.
        if (word_.compare_exchange_weak(current, *next, std::memory_order_acq_rel,
                                        std::memory_order_acquire))
            return next;
    }
}

}  // namespace zavo::alsa_pcm
