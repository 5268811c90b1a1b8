// The session's transitions, against what the library's calls take for granted: attach and
// detach act on what the host is told, and the notification thread's events, which may come
// after a detach has begun, must then change nothing.

#include "client/session_state.h"

#include <gtest/gtest.h>

#include <optional>

namespace zavo::client {
namespace {

using S = SessionState;
using E = SessionEvent;

constexpr S kStates[] = {S::Detached, S::Attached, S::ServerLost, S::Detaching};
constexpr E kEvents[] = {E::Attach, E::ServerGone, E::Reattached, E::Detach, E::ThreadsEnded};

const char* nameOf(S s) {
    switch (s) {
        case S::Detached: return "Detached";
        case S::Attached: return "Attached";
        case S::ServerLost: return "ServerLost";
        case S::Detaching: return "Detaching";
    }
    return "?";
}

const char* nameOf(E e) {
    switch (e) {
        case E::Attach: return "Attach";
        case E::ServerGone: return "ServerGone";
        case E::Reattached: return "Reattached";
        case E::Detach: return "Detach";
        case E::ThreadsEnded: return "ThreadsEnded";
    }
    return "?";
}

TEST(SessionState, OnlyTheseTransitionsExistAndEveryOtherEventChangesNothing) {
    struct Transition {
        S from;
        E event;
        S to;
    };
    const Transition transitions[] = {
        {S::Detached, E::Attach, S::Attached},
        {S::Attached, E::ServerGone, S::ServerLost},
        {S::ServerLost, E::Reattached, S::Attached},
        {S::Attached, E::Detach, S::Detaching},
        {S::ServerLost, E::Detach, S::Detaching},
        {S::Detaching, E::ThreadsEnded, S::Detached},
    };
    for (S from : kStates)
        for (E event : kEvents) {
            std::optional<S> expected;
            for (const Transition& t : transitions)
                if (t.from == from && t.event == event) expected = t.to;
            EXPECT_EQ(after(from, event), expected) << nameOf(from) << " + " << nameOf(event);
        }
}

TEST(SessionState, AttachAndDetachApplyExactlyWhereTheHostIsToldSo) {
    for (S s : kStates) {
        SCOPED_TRACE(nameOf(s));
        // A detach goes on only for a client the host is told is attached, and must move it.
        EXPECT_EQ(attachedForHost(s), after(s, E::Detach).has_value());
        // An attach likewise, except while a detach is under way on the host's own thread:
        // then it cannot come, and the threads still run.
        if (s != S::Detaching) {
            EXPECT_EQ(!attachedForHost(s), after(s, E::Attach).has_value());
        }
    }
}

}  // namespace
}  // namespace zavo::client
