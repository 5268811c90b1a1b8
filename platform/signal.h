#pragma once
// One named (or unnamed) auto-reset event shared between processes.
//
// On Linux an event is a one-page shared-memory object whose first 32-bit word is a
// process-shared futex: 0 unset, 1 set. Events are reached through 32-bit handles from a
// process-wide table (0 is the empty handle); handles are never reused within a process, so
// a stale or forged handle value can only fail or reach another event of this process.
//
// Every failure of a set or a wait is counted; flushSignalFailures (signal_failures.h) writes
// the counts to "Signal.txt" in the per-user state directory.

#include <chrono>
#include <cstdint>
#include <string_view>

namespace zavo {

using EventHandle = uint32_t;
inline constexpr EventHandle kNoEvent = 0;
// Time-out value meaning "no limit".
inline constexpr int32_t kInfinite = -1;

// How a wait ended; true when the event was set and the wait took it. TimedOut: the limit
// passed. Failed: at once, without waiting (no event, a word spoilt by a foreign hand, a
// refused wait); the failure is counted. A loop that waits again at once after a failure
// would spin on a broken event, which is why the two are told apart.
class WaitResult {
public:
    enum Outcome : uint8_t { Signalled, TimedOut, Failed };
    constexpr WaitResult(Outcome outcome) : outcome_(outcome) {}
    constexpr explicit operator bool() const { return outcome_ == Signalled; }
    constexpr Outcome outcome() const { return outcome_; }
    friend constexpr bool operator==(WaitResult, WaitResult) = default;

private:
    Outcome outcome_;
};

class Signal {
public:
    // An empty name gives an unnamed event. A refusal leaves the handle empty, silently.
    explicit Signal(std::string_view name = {});
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;

    // Closes the current handle, then creates or opens the event; true when a handle came back.
    bool create(std::string_view name);
    bool signal();
    // Waits for the event and takes it; sets nothing. Waits until the own event or one of
    // `count` further Signals is set, or `timeoutMs` passes (kInfinite: no limit); takes only
    // the lowest-index set event (the own one first).
    WaitResult signalAndWait(int32_t timeoutMs, Signal* others = nullptr, int32_t count = 0);
    // The same with a point in time as the limit, for waits finer than a millisecond.
    WaitResult signalAndWait(std::chrono::steady_clock::time_point deadline,
                             Signal* others = nullptr, int32_t count = 0);
    EventHandle handle() const { return event_; }

    // Raw-handle forms for events kept as plain handles. The caller owns the handle.
    static EventHandle createEvent(std::string_view name);
    static bool signal(EventHandle handle);
    static WaitResult signalAndWait(EventHandle handle, int32_t timeoutMs,
                                    Signal* others = nullptr, int32_t count = 0);
    // Waits like signalAndWait(handle, timeoutMs), and when the wait fails at once sleeps the
    // time out instead, so that a loop around it never spins on a broken event. True:
    // signalled.
    static bool waitOrPause(EventHandle handle, int32_t timeoutMs);
    // Releases a handle from createEvent; the handle value stays dead for the process's life.
    static void closeEvent(EventHandle handle);
    // Clears the event. True when it was set, i.e. no waiter had taken it since it was last
    // set; false also for no event.
    static bool takeBack(EventHandle handle);
    // Where the event's state word lies in this process (so that its page can be kept in
    // memory), or null for no event. The word stays mapped for the process's life.
    static const void* stateWord(EventHandle handle);

private:
    EventHandle event_ = kNoEvent;
};

}  // namespace zavo
