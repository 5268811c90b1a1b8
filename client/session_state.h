#pragma once
// The states of a client's session with the server and the only ways from one to another.
//
//   Detached --Attach--> Attached --ServerGone--> ServerLost --Reattached--> Attached
//   Attached, ServerLost --Detach--> Detaching --ThreadsEnded--> Detached
//
// The state changes only with the command lock held (Session::take). The notification
// thread's events may come after the host has begun to detach; they then apply nowhere and
// change nothing, which is what keeps a detaching client from being re-attached or reported
// lost.

#include <optional>

namespace zavo::client {

enum class SessionState {
    // No slot and none of the library's threads.
    Detached,
    // A slot of a serving server is held; the audio and notification threads run.
    Attached,
    // The server has gone or dropped this client: the slot has been let go and commands fail
    // with ZAVO_E_NO_SERVER. The notification thread attaches again once a server serves.
    ServerLost,
    // The host's detach is under way and the threads are ending. A slot still held (the
    // detach came from Attached) goes once they have.
    Detaching,
};

enum class SessionEvent {
    Attach,        // the host's attach has connected (host's thread)
    ServerGone,    // the server was found gone (notification thread)
    Reattached,    // attached again to a server that serves again (notification thread)
    Detach,        // the host's detach has begun: Detach was posted if a server was there
    ThreadsEnded,  // the threads have ended and any slot is released (host's thread)
};

// The state `event` leads to from `state`; nothing where it does not apply.
constexpr std::optional<SessionState> after(SessionState state, SessionEvent event) {
    using S = SessionState;
    switch (event) {
        case SessionEvent::Attach:
            if (state == S::Detached) return S::Attached;
            break;
        case SessionEvent::ServerGone:
            if (state == S::Attached) return S::ServerLost;
            break;
        case SessionEvent::Reattached:
            if (state == S::ServerLost) return S::Attached;
            break;
        case SessionEvent::Detach:
            if (state == S::Attached || state == S::ServerLost) return S::Detaching;
            break;
        case SessionEvent::ThreadsEnded:
            if (state == S::Detaching) return S::Detached;
            break;
    }
    return std::nullopt;
}

// Attached as the host is told (zavo_client_is_attached): a client whose server went stays
// attached, since it attaches again by itself; a detaching one no longer is.
constexpr bool attachedForHost(SessionState state) {
    return state == SessionState::Attached || state == SessionState::ServerLost;
}

}  // namespace zavo::client
