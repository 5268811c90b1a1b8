#pragma once
// Failed sets and waits of events, counted where they happen and written later.
//
// The thread that fails may be the time-critical buffer-cycle thread, which must not open a
// file, so it only bumps a counter. A thread of no real-time concern calls
// flushSignalFailures() now and then; it writes, at most once a second per kind, one line
// with the count to "Signal.txt" in the per-user state directory ($XDG_STATE_HOME/zavo, else
// $HOME/.local/state/zavo). Past a size bound the file becomes "Signal.txt.1" (replacing an
// older one) and a new one begins. Counts that cannot be written stay for the next flush.

#include <chrono>
#include <cstdint>
#include <string>

namespace zavo {

enum class SignalFailure : int {
    Set,             // a set's wake-up failed (the error code is kept too)
    Wait,            // a wait on one event failed
    WaitShortList,   // a wait on fewer than eight further events failed
    WaitLongList,    // a wait on eight or more further events failed
    SpoiltWord,      // a state word held a foreign value and was set back (told via logMessage)
};

// Lock-free and allocation-free: callable on the buffer cycle's path.
void countSignalFailure(SignalFailure kind, int errorCode = 0);

// Writes what was counted since the last write, when a second has passed since then.
void flushSignalFailures();
void flushSignalFailures(std::chrono::steady_clock::time_point now);

// The file the lines go to; empty when neither variable names a home for it.
std::string signalFailureLogPath();

// Test hooks: the size past which the file is rotated (default 1 MiB), and forgetting the
// last write so that the next flush writes at once.
void setSignalFailureLogBound(uint64_t bytes);
void resetSignalFailureFlushTime();

}  // namespace zavo
