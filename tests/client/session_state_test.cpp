// The session's transitions, against what the library's calls take for granted: attach and
// detach act on what the host is told, and the notification thread's events, which may come
// after a detach has begun, must then change nothing.

#include "client/session_state.h"

#include <gtest/gtest.h>

#include <initializer_list>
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

// The state after a run of events; an event that does not apply changes nothing.
S afterAll(S s, std::initializer_list<E> events) {
    for (E e : events) s = after(s, e).value_or(s);
    return s;
}

// What the library relies on from the notification thread's side.
TEST(SessionState, TheNotificationThreadsEventsNeverUndoADetach) {
    for (E late : {E::ServerGone, E::Reattached}) {
        SCOPED_TRACE(nameOf(late));
        // Late events once a detach has begun, or after it ended, change nothing.
        EXPECT_EQ(after(S::Detaching, late), std::nullopt);
        EXPECT_EQ(after(S::Detached, late), std::nullopt);
        // Nor can they keep a detach from ending.
        EXPECT_EQ(afterAll(S::Attached, {E::Detach, late, E::ThreadsEnded}), S::Detached);
    }
    // A server found again leaves the client attached; a "found again" without a loss is
    // nothing.
    EXPECT_EQ(afterAll(S::Attached, {E::ServerGone, E::Reattached}), S::Attached);
    EXPECT_EQ(after(S::Attached, E::Reattached), std::nullopt);
    // A client whose server is lost can still detach, and ends detached.
    EXPECT_EQ(afterAll(S::Attached, {E::ServerGone, E::Detach, E::ThreadsEnded}), S::Detached);
    // Only the end of the threads finishes a detach: until then no attach can begin.
    for (E e : kEvents) {
        if (e == E::ThreadsEnded) continue;
        EXPECT_EQ(after(S::Detaching, e), std::nullopt) << nameOf(e);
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
