#pragma once
// The run state of one PCM, shared by three threads: the application's (every ALSA call),
// the client library's audio thread (the cycle) and its notification thread (the server's
// loss, a rate change). It lives in one atomic word; every change goes through nextState,
// so that a thread can only make the changes that belong to it and two of them can't
// undo each other (a cycle's underrun can't overwrite a drop, and nothing leaves Lost).
//
//   state        ring moved by the cycle   what the application sees
//   Idle         no                        prepared or set up; writes fill the ring
//   Running      yes                       the stream runs
//   Paused       no                        snd_pcm_pause(1)
//   Draining     yes                       playback: until the ring is empty and played
//   Drained      no                        drain is done
//   Xrun         no                        -EPIPE until snd_pcm_prepare
//   Lost         no                        the server ended or dropped the client: -ENODEV
//   RateChanged  no                        the driver's rate moved: -EPIPE, then -ENODEV

#include <atomic>
#include <cstdint>
#include <optional>

namespace zavo::alsa_pcm {

enum class StreamState : uint32_t {
    Idle,
    Running,
    Paused,
    Draining,
    Drained,
    Xrun,
    Lost,
    RateChanged,
};

enum class StreamEvent {
    Prepare,      // application: snd_pcm_prepare, and set-up after hw_params
    Start,        // application
    Stop,         // application: snd_pcm_drop
    Pause,        // application
    Resume,       // application: snd_pcm_pause(0)
    Drain,        // application
    Underrun,     // cycle: the ring had too little (playback) or too much (capture)
    Emptied,      // cycle: a draining ring is empty and its last frames have been played
    ServerLost,   // notification thread
    RateChanged,  // notification thread
};

// The state after `event`, or nothing when the event does not apply in `state` (the state
// then stays as it is).
std::optional<StreamState> nextState(StreamState state, StreamEvent event);

// Whether the cycle moves the ring in `state`.
constexpr bool cycleMoves(StreamState state) {
    return state == StreamState::Running || state == StreamState::Draining;
}

// The atomic word; any thread.
class SharedStreamState {
public:
    StreamState load() const { return word_.load(std::memory_order_acquire); }
    // Applies `event` to whatever the state is now; the state it made, or nothing when the
    // event did not apply.
    std::optional<StreamState> apply(StreamEvent event);

private:
    std::atomic<StreamState> word_{StreamState::Idle};
};

}  // namespace zavo::alsa_pcm
