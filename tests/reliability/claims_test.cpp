// Slots that outlive their clients and drivers that outlive their slots: a claimer that dies
// before its Attach is answered, a client that takes its time after a driver reset, a claim
// given back without a Detach, and a client that arrives just as its server ends.

#include <signal.h>

#include <filesystem>
#include <fstream>

#include "platform/instance_lock.h"
#include "platform/object_names.h"
#include "platform/shared_memory.h"
#include "tests/support/server_fixture.h"
#include "tests/support/raw_client.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/test_namespace.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

class Claims : public ServerFixture {
protected:
    Claims() : ServerFixture(ServerRole::WhenStarted) {}
    // A client process that speaks the protocol by hand (tests/server/raw_client.cpp).
    ChildProcess& rawClient(const std::string& name, std::vector<std::string> steps) {
        std::vector<std::string> argv = {ZAVO_RAW_CLIENT, "--name", name};
        argv.insert(argv.end(), steps.begin(), steps.end());
        raw_.push_back(std::make_unique<ChildProcess>(argv, ChildOptions::conversation()));
        return *raw_.back();
    }
    void TearDown() override {
        raw_.clear();
        ServerFixture::TearDown();
    }

    std::vector<std::unique_ptr<ChildProcess>> raw_;
};

// A claimer whose process ends holds its slot no longer than its lock tells: before its
// Attach, and with its Attach posted but not yet answered; within a second of its end. So
// does one written before the lock's mark ("oldlock": it takes the lock but leaves
// `lockHeld` 0), once the server has seen its lock held. One without a lock cannot be told
// from a slow one and keeps the keep-alive rule; a live one that is slow to attach keeps its
// slot, and one that gives its claim back (lock first, when unmarked, as the client library
// did) is not taken for dead.
TEST_F(Claims, ADeadClaimerIsFreedAtOnceAndASlowLiveOneKeepsItsSlot) {
    startServer();
    ChildProcess& lockless = rawClient("lockless", {"claim", "15", "nolock", "keep"});
    ASSERT_EQ(expectLine(lockless, "claim"), "claim 15");
    lockless.kill();

    int first = 0;
    for (const std::string mode : {"lock", "oldlock"}) {
        SCOPED_TRACE(mode);
        auto slotText = [&](int k) { return std::to_string(first + k); };
        ChildProcess& slow = rawClient("slow " + mode, {"claim", slotText(2), mode, "sleep",
                                                        "3000", "post", "1002", "keep"});
        ASSERT_EQ(expectLine(slow, "claim"), "claim " + slotText(2));

        ChildProcess& early = rawClient("early " + mode, {"claim", slotText(0), mode, "keep"});
        ASSERT_EQ(expectLine(early, "claim"), "claim " + slotText(0));
        ASSERT_TRUE(waitFor([&] { return server().exchange().claimLockSeenHeld(first); }));
        early.kill();
        const auto killed = std::chrono::steady_clock::now();
        EXPECT_TRUE(waitForLog("!!!LOST CONNECTION TO early " + mode, 10000));
        EXPECT_LT(std::chrono::steady_clock::now() - killed, 5s);
        EXPECT_EQ(sharedLoad(region().slots[first].inUse), 0);

        // The Attach is posted while the request loop is held, and the claimer dies before
        // the loop comes to it.
        pauseRequestLoop();
        ChildProcess& pending =
            rawClient("pending " + mode, {"claim", slotText(1), mode, "post", "1002"});
        ASSERT_EQ(expectLine(pending, "claim"), "claim " + slotText(1));
        ASSERT_TRUE(Signal(kRequestEventName).signalAndWait(10000));
        ASSERT_TRUE(waitFor([&] { return server().exchange().claimLockSeenHeld(first + 1); }));
        pending.kill();
        resumeRequestLoop();
        EXPECT_TRUE(waitForLog("!!!LOST CONNECTION TO pending " + mode, 10000));
        EXPECT_EQ(sharedLoad(region().slots[first + 1].inUse), 0);

        ChildProcess& giver = rawClient("giver " + mode, {"claim", slotText(3), mode, "wait",
                                                          "giveback", "wait"});
        ASSERT_EQ(expectLine(giver, "claim"), "claim " + slotText(3));
        ASSERT_TRUE(waitFor([&] { return server().exchange().claimLockSeenHeld(first + 3); }));
        giver.send("go");
        ASSERT_EQ(expectLine(giver, "giveback"), "giveback");

        EXPECT_EQ(expectLine(slow, "post", 15000), "post 1");
        EXPECT_EQ(sharedLoad(region().slots[first + 2].inUse), 1);
        EXPECT_EQ(logCount("!!!LOST CONNECTION TO slow " + mode), 0);
        EXPECT_EQ(logCount("!!!LOST CONNECTION TO giver " + mode), 0);
        giver.closeInput();
        EXPECT_TRUE(giver.wait());
        first += 4;
    }
    EXPECT_EQ(sharedLoad(region().slots[15].inUse), 1);
    EXPECT_EQ(logCount("!!!LOST CONNECTION TO lockless"), 0);
}

// A client told to reset may take its time to come back: stopped across the reset for 10 s
// (its lock held, its keep-alive left alone), it finds its slot when it goes on.
TEST_F(Claims, AClientThatComesBackTenSecondsAfterAResetFindsItsSlot) {
    startServer();
    ChildProcess& a = client("a", {"attach", "channels", "-", "0", "start", "keep"});
    ASSERT_EQ(expectLine(a, "attach"), "attach 0 0");
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
    ASSERT_EQ(control("reset"), "reset -> 1");
    ASSERT_TRUE(waitForLog("Driver requested Reset"));
    std::this_thread::sleep_for(10s);
    EXPECT_TRUE(server().exchange().awaitsReattach())
        << ::testing::PrintToString(logLines()) << a.errorOutput();
    ASSERT_EQ(::kill(a.pid(), SIGCONT), 0);
    ASSERT_EQ(expectLine(a, "reset"), "reset 0")
        << "ended: " << a.ended() << " exit " << a.exitCode() << " signal " << a.termSignal()
        << "\n" << a.errorOutput();
    a.send("slot");
    EXPECT_EQ(expectLine(a, "slot"), "slot 0 0");
    EXPECT_EQ(logCountStartingWith("!!!LOST CONNECTION TO"), 0);
    EXPECT_FALSE(server().exchange().awaitsReattach());
    EXPECT_TRUE(server().driver().running());
}

// A claim given back without a Detach (a client whose connect failed or whose Attach timed
// out) after its Attach opened the driver: the driver closes, whether the claimer held the
// slot's lock or not, so that the program can end.
TEST_F(Claims, AClaimGivenBackWithoutDetachClosesTheDriver) {
    startServer();
    for (const char* lock : {"lock", "nolock"}) {
        SCOPED_TRACE(lock);
        const int closedBefore = logCount("ZAVO driver closed.");
        ChildProcess& c =
            rawClient("giver", {"claim", "2", lock, "post", "1002", "giveback", "wait"});
        ASSERT_EQ(expectLine(c, "post"), "post 1") << ::testing::PrintToString(logLines());
        ASSERT_EQ(expectLine(c, "giveback"), "giveback");
        EXPECT_TRUE(waitFor([&] { return logCount("ZAVO driver closed.") == closedBefore + 1; }));
        EXPECT_TRUE(server().driverClosedForGood());
        EXPECT_EQ(logCount("!!!LOST CONNECTION TO giver"), 0);
        c.closeInput();
        EXPECT_TRUE(c.wait());
    }
}

// An attached client that marked its lock gives its slot back without a Detach, and another
// claims the slot, without a lock, before the server has looked again. The watcher finds the
// first one's lock free, but the slot now belongs to a live client: it keeps it.
TEST_F(Claims, ASlotGivenBackAndClaimedAgainBeforeTheServerLooksIsNotTakenForLost) {
    startServer();
    RawClient first;
    ASSERT_TRUE(first.open());
    ASSERT_EQ(first.claim(5, "first", true), 5);
    ASSERT_EQ(first.post(kCommandAttach), 1);

    pauseRequestLoop();
    first.giveBack();
    RawClient next;
    ASSERT_TRUE(next.open());
    ASSERT_EQ(next.claim(5, "next", false), 5);
    ASSERT_TRUE(waitFor([&] { return (server().exchange().lostSlots() & (1u << 5)) != 0; }));
    resumeRequestLoop();

    EXPECT_EQ(next.post(kCommandAttach), 1) << ::testing::PrintToString(logLines());
    EXPECT_EQ(logCountStartingWith("!!!LOST CONNECTION TO"), 0);
    EXPECT_EQ(next.post(kCommandDetach), 1);
}

// Both programs end once the last slot is given back, however it is: here a client whose
// Attach opened the driver gives its claim back without a Detach, and stays alive.
TEST_F(Claims, BothProgramsEndAfterAClaimGivenBackWithoutDetach) {
    // The driver stored, so that both programs serve it from their start (the window picks a
    // default only once it is up).
    const std::filesystem::path config = std::filesystem::path(root()) / "config";
    std::filesystem::create_directories(config / "Vandrell");
    std::ofstream(config / "Vandrell" / "ZAVO Server.ini")
        << "[driver]\ndriverName=ZAVO Simulator\n";
    ScopedEnvironment configHome("XDG_CONFIG_HOME", config.c_str());
    ScopedEnvironment offscreen("QT_QPA_PLATFORM", "offscreen");
    std::vector<std::string> programs = {ZAVO_SERVERD_PROGRAM};
#ifdef ZAVO_WINDOW_PROGRAM
    programs.push_back(ZAVO_WINDOW_PROGRAM);
#endif
    for (const std::string& program : programs) {
        SCOPED_TRACE(program);
        // The headless program without its linger, so that it ends with its last client.
        std::vector<std::string> argv = {program};
        if (program == ZAVO_SERVERD_PROGRAM) argv.insert(argv.end(), {"--linger", "0"});
        ChildProcess server(argv);
        ASSERT_TRUE(waitFor([] { return isSharedMemoryServed(kSharedRegionName); }))
            << server.errorOutput();
        ChildProcess& c =
            rawClient("giver", {"claim", "0", "lock", "post", "1002", "giveback", "wait"});
        ASSERT_EQ(expectLine(c, "post"), "post 1");
        EXPECT_TRUE(server.wait(20000)) << "the program did not end";
        EXPECT_EQ(server.exitCode(), 0);
        if (program == ZAVO_SERVERD_PROGRAM) {
            EXPECT_NE(server.errorOutput().find("the last client has left; ending"),
                      std::string::npos)
                << server.errorOutput();
        }
        c.closeInput();
        EXPECT_TRUE(c.wait());
    }
}

// The programs end once the driver is closed for good; a slot claimed since the close holds
// an Attach on its way, so the end must wait for it.
TEST_F(Claims, TheProgramsEndOnlyWhileNoSlotIsClaimed) {
    startServer();
    runClient("first", {"attach", "detach"});
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));
    ASSERT_TRUE(server().driverClosedForGood());
    ASSERT_TRUE(server().mayEnd());

    RawClient claimer;
    ASSERT_TRUE(claimer.open());
    ASSERT_EQ(claimer.claim(7, "claimer", false), 7);
    EXPECT_FALSE(server().driverClosedForGood());
    EXPECT_FALSE(server().mayEnd());
    EXPECT_EQ(claimer.post(kCommandAttach), 1);
    EXPECT_FALSE(server().mayEnd());
    EXPECT_TRUE(claimer.post(kCommandDetach));
    EXPECT_TRUE(server().driverClosedForGood());
    EXPECT_TRUE(server().mayEnd());
}

// An idle server ends just as a client comes: the client found it running, but nobody will
// serve the region any more. The client looks again and starts the next server.
TEST_F(Claims, AClientArrivingAsTheServerEndsStartsTheNextOne) {
    ChildProcess& ending = serverProcess({"--hold-lock"});
    ASSERT_GE(expectServerLine(ending, "ready"), 0);
    ScopedEnvironment program("ZAVO_SERVER_PROGRAM", ZAVO_SERVERD_PROGRAM);
    ChildProcess c({ZAVO_TEST_CLIENT, "--name", "c", "attach", "wait", "detach"},
                   ChildOptions::conversation());
    // The client maps the region (making it) and waits for it to be served.
    const std::string regionFile = shmFilePath(*sharedMemoryObjectName(kSharedRegionName));
    ASSERT_TRUE(waitFor([&] { return std::filesystem::exists(regionFile); }));
    std::this_thread::sleep_for(300ms);
    ending.kill();
    EXPECT_EQ(expectLine(c, "attach", 20000), "attach 0 0");
    c.send("go");
    EXPECT_EQ(expectLine(c, "detach"), "detach 0");
    EXPECT_TRUE(c.wait());
    // The server it started ends by itself once its last client has left.
    EXPECT_TRUE(waitFor([] { return !isInstanceLockHeld(kInstanceLockName); }, 30000));
}

}  // namespace
}  // namespace zavo::test
