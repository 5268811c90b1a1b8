#pragma once
// Every platform test runs in its own object namespace and in a scratch working directory,
// whose "state" directory stands for the per-user state directory (where "Signal.txt"
// lands, also for the peer program, which the test can start).

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "platform/signal_failures.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_namespace.h"

namespace zavo {

// Generous: the machine is shared and slow at times; nothing should come near it.
inline constexpr int kChildTimeoutMs = 20000;

class PlatformTest : public ::testing::Test {
protected:
    static std::unique_ptr<test::ChildProcess> startPeer(const std::vector<std::string>& args) {
        auto child = test::ChildProcess::start(ZAVO_PLATFORM_PEER, args);
        EXPECT_NE(child, nullptr) << "cannot start " << ZAVO_PLATFORM_PEER;
        return child;
    }

    // Runs the peer to its end; its exit code, or -1 when it didn't end normally.
    static int runPeer(const std::vector<std::string>& args) {
        auto child = startPeer(args);
        if (!child) {
            return -1;
        }
        EXPECT_TRUE(child->wait(kChildTimeoutMs));
        return child->exitCode();
    }

    PlatformTest() {
        setenv("XDG_STATE_HOME", (directory_.path() + "/state").c_str(), 1);
        // Counts an earlier test left unwritten are not this test's.
        flushFailures();
        std::remove((directory_.path() + "/state/zavo/Signal.txt").c_str());
    }
    ~PlatformTest() override { unsetenv("XDG_STATE_HOME"); }

    // Writes this process's counted failures now, whenever the last write was.
    static void flushFailures() {
        resetSignalFailureFlushTime();
        flushSignalFailures();
    }
    std::string failureLog() {
        flushFailures();
        return directory_.readFile("state/zavo/Signal.txt");
    }
    bool failureLogExists() {
        flushFailures();
        return directory_.exists("state/zavo/Signal.txt");
    }
    void removeFailureLog() const {
        std::remove((directory_.path() + "/state/zavo/Signal.txt").c_str());
    }

    test::ScopedNamespace namespace_;
    test::ScopedWorkingDirectory directory_;
};

}  // namespace zavo

namespace zavo {

// What this process may do with thread scheduling (tried on a throw-away thread).
struct SchedulingRights {
    bool realTime;   // SCHED_FIFO
    bool raiseNice;  // nice values below 0
};
SchedulingRights schedulingRights();

}  // namespace zavo
