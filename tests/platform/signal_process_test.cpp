// Events between processes: the peer program opens the same names in its own process.

#include <memory>
#include <string>
#include <vector>

#include "platform/signal.h"
#include "platform_fixture.h"

namespace zavo {
namespace {

using SignalProcessTest = PlatformTest;

// Builds the peer's arguments for a wait: any flags first, then the wait command, the time-out in
// milliseconds, the own event's name, and `others` more names O0, O1 and so on. Going by the
// tests, the peer exits with 0 when its wait is signalled and with 1 when it is not.
std::vector<std::string> waitArgs(int32_t timeout, const std::string& own, int others,
                                  const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {"wait", std::to_string(timeout), own});
    for (int i = 0; i < others; ++i) {
        args.push_back("O" + std::to_string(i));
    }
    return args;
}

// Starts a waiting peer and returns it once it reports that it is about to wait.
std::unique_ptr<test::ChildProcess> startWaiter(const std::vector<std::string>& args) {
    // An EXPECT rather than an ASSERT: a failed start returns null, and the caller's ASSERT_TRUE
    // then ends the test.
    auto peer = test::ChildProcess::start(ZAVO_PLATFORM_PEER, args);
    EXPECT_NE(peer, nullptr);
    if (peer) {
        EXPECT_EQ(peer->readLine(kChildTimeoutMs), "ready");
    }
    return peer;
}

TEST_F(SignalProcessTest, SetInOneProcessWakesAWaitInAnother) {
    // 0, 1 and 8 other events. Going by signal_test, 8 is where the allocated list takes over from
    // the fixed one, so both list paths run across processes.
    for (const int others : {0, 1, 8}) {
        Signal own("Own");
        auto peer = startWaiter(waitArgs(kInfinite, "Own", others));
        ASSERT_TRUE(peer);
        ASSERT_TRUE(own.signal());
        ASSERT_TRUE(peer->wait(kChildTimeoutMs));
        EXPECT_EQ(peer->exitCode(), 0) << others;
        EXPECT_FALSE(own.signalAndWait(0)) << "the peer consumed the event";
    }
    // The other way round, and through one of several others.
    Signal own("Mine");
    std::unique_ptr<Signal[]> others(new Signal[9]);
    for (int i = 0; i < 9; ++i) {
        ASSERT_TRUE(others[i].create("P" + std::to_string(i)));
    }
    // The peer sets the last of nine other events. The wait here must find it through the
    // allocated-list path.
    EXPECT_EQ(runPeer({"set", "P8"}), 0);
    EXPECT_TRUE(own.signalAndWait(kChildTimeoutMs, others.get(), 9));
    EXPECT_EQ(runPeer({"set", "Mine"}), 0);
    EXPECT_TRUE(own.signalAndWait(kChildTimeoutMs));
    EXPECT_FALSE(failureLogExists());
}

TEST_F(SignalProcessTest, AnotherProcessConsumesTheLowestSetEventOnly) {
    Signal own("Own");
    Signal other("O0");
    ASSERT_TRUE(own.signal());
    ASSERT_TRUE(other.signal());
    // Both events are set. The peer's zero-time wait consumes only Own, which comes first, and
    // leaves O0 set.
    EXPECT_EQ(runPeer(waitArgs(0, "Own", 1)), 0);
    EXPECT_FALSE(own.signalAndWait(0));
    EXPECT_TRUE(other.signalAndWait(0));
    // Own is unset and O0 was just consumed here, so the polling peer finds nothing and exits with
    // 1.
    EXPECT_EQ(runPeer(waitArgs(0, "Own", 1)), 1);
}

TEST_F(SignalProcessTest, WaitTimesOutInAnotherProcess) {
    EXPECT_EQ(runPeer(waitArgs(50, "Nobody", 0)), 1);
    EXPECT_EQ(runPeer(waitArgs(50, "Nobody", 2)), 1);
    EXPECT_EQ(runPeer(waitArgs(50, "Nobody", 9)), 1);
    EXPECT_FALSE(failureLogExists());
}

// Without futex_waitv (kernels before 5.16) wait-for-any polls; same results.
TEST_F(SignalProcessTest, WaitForAnyWorksWithoutFutexWaitv) {
    // This flag makes the peer behave as if futex_waitv were unavailable.
    const std::vector<std::string> noWaitv = {"--refuse=no-waitv"};
    Signal own("Own");
    std::unique_ptr<Signal[]> others(new Signal[3]);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(others[i].create("O" + std::to_string(i)));
    }
    auto peer = startWaiter(waitArgs(kInfinite, "Own", 3, noWaitv));
    ASSERT_TRUE(peer);
    // Setting only the last of the three other events wakes the polling waiter.
    ASSERT_TRUE(others[2].signal());
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));
    EXPECT_EQ(peer->exitCode(), 0);
    EXPECT_FALSE(others[2].signalAndWait(0));

    ASSERT_TRUE(others[1].signal());
    ASSERT_TRUE(others[2].signal());
    // O1 and O2 are both set, and the polling path still takes only the lower one, O1.
    EXPECT_EQ(runPeer(waitArgs(0, "Own", 3, noWaitv)), 0);
    EXPECT_FALSE(others[1].signalAndWait(0));
    EXPECT_TRUE(others[2].signalAndWait(0));
    EXPECT_EQ(runPeer(waitArgs(50, "Own", 3, noWaitv)), 1);
    EXPECT_FALSE(failureLogExists());
}

TEST_F(SignalProcessTest, KernelRefusalsWriteTheirFailureLines) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    // Each --refuse flag makes one kernel call fail inside the peer. The expected line differs by
    // path: no others, 1 or 7 others, or 8 others.
    const std::vector<Case> cases = {
        {{"--refuse=wake", "set", "S"}, "Signal::signal: SetEvent () fails, error code: 1"},
        {waitArgs(kInfinite, "E", 0, {"--refuse=wait"}), "Signal::signalAndWait: unknown error"},
        {waitArgs(kInfinite, "E", 1, {"--refuse=wait"}), "Signal1::signalAndWait: unknown error"},
        {waitArgs(kInfinite, "E", 7, {"--refuse=wait"}), "Signal1::signalAndWait: unknown error"},
        {waitArgs(kInfinite, "E", 8, {"--refuse=wait"}), "Signal2::signalAndWait: unknown error"},
    };
    for (const Case& c : cases) {
        // The log is cleared for each case, so it holds exactly that case's line.
        removeFailureLog();
        EXPECT_EQ(runPeer(c.args), 1) << c.line;
        EXPECT_EQ(failureLog(), c.line + "\n");
    }
    // The refused set still stored the state: a normal waiter finds the event set.
    Signal event("S");
    // S is the event the peer with the refused wake-up set.
    EXPECT_TRUE(event.signalAndWait(0));
}

}  // namespace
}  // namespace zavo
