// Driver faults in the middle of a session: a reset asked for while sixteen clients stream,
// a client that dies while its reset is pending, and a driver whose start or buffer creation
// fails after a reset. The simulator reads its settings when its object is made, which a
// reset does anew.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>

#include "platform/object_names.h"
#include "platform/slot_lock.h"
#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

class DriverFaults : public ServerFixture {
protected:
    DriverFaults() : ServerFixture(ServerRole::WhenStarted) {}
    // Frames of the simulator's two-channel capture whose first channel holds `value`.
    size_t framesPlaying(float value) {
        int channels = 0;
        const std::vector<float> frames = readCapture(channels);
        EXPECT_EQ(channels, 2);
        if (channels != 2) return 0;
        size_t n = 0;
        for (size_t f = 0; f < frames.size(); f += 2) n += frames[f] == value;
        return n;
    }
};

TEST_F(DriverFaults, AResetWhileSixteenClientsStreamBringsThemAllBack) {
    setSetting("bufferSize", "1024");
    captureOutputs();
    startServer();
    std::vector<ChildProcess*> clients;
    for (int i = 0; i < kMaxClients; ++i)
        clients.push_back(
            &client("c" + std::to_string(i),
                    {"attach", "channels", "-", "0", "output", "0.015625", "start", "keep"}));
    for (ChildProcess* c : clients) ASSERT_EQ(expectLine(*c, "start", 20000), "start 0");

    EXPECT_EQ(control("reset"), "reset -> 1");
    for (ChildProcess* c : clients) EXPECT_EQ(expectLine(*c, "reset", 20000), "reset 0");
    EXPECT_EQ(logCount("Driver requested Reset"), 1);
    EXPECT_EQ(logCount("ZAVO driver closed."), 1);
    EXPECT_EQ(logCount("ZAVO Driver initialized successfully:"), 2);
    EXPECT_TRUE(server().driver().running());
    EXPECT_EQ(server().attachedClientCount(), kMaxClients);
    for (const ClientSlot& slot : region().slots) EXPECT_EQ(sharedLoad(slot.resetPending), 0);

    std::this_thread::sleep_for(500ms);
    for (ChildProcess* c : clients) c->closeInput();
    for (ChildProcess* c : clients) EXPECT_TRUE(c->wait());
    ASSERT_TRUE(waitFor([&] { return logCount("ZAVO driver closed.") == 2; }));
    EXPECT_EQ(logCountStartingWith("!!!LOST CONNECTION TO"), 0);

    // The driver object made by the reset recorded afresh: all sixteen summed.
    EXPECT_GT(framesPlaying(0.25f), 48000u * 3 / 10);
}

// A started client without a usable slot lock (slot 0's lock file grants others reading) that
// is stopped before a reset and killed after the notice: it never attaches again. The other
// client plays on meanwhile, its slot is freed by the keep-alive rule.
class DeadDuringReset : public DriverFaults, public ::testing::WithParamInterface<int> {};

TEST_P(DeadDuringReset, TheOtherPlaysOnAndTheSlotIsFreedWhenItsKeepAliveRunsOut) {
    setSetting("outputReady", std::to_string(GetParam()));
    setSetting("bufferSize", "2048");
    captureOutputs();
    startServer();
    const std::string squatted = *lockFilePath(slotLockName(0));
    ::close(::open(squatted.c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(squatted.c_str(), 0644);
    ChildProcess& a =
        client("a", {"attach", "channels", "-", "0", "output", "0.25", "start", "keep"});
    ASSERT_EQ(expectLine(a, "attach"), "attach 0 0");
    // b's every buffer carries the time it was made (see test_client).
    ChildProcess& b = client("b", {"attach", "channels", "-", "1", "timecode", "start", "keep"});
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    ASSERT_EQ(expectLine(b, "start"), "start 0");

    ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
    ASSERT_EQ(control("reset"), "reset -> 1");
    ASSERT_TRUE(waitForLog("Driver requested Reset"));
    const int64_t resetAt = monotonicMs();
    a.kill();
    EXPECT_EQ(expectLine(b, "reset"), "reset 0");
    // Its last refresh was 29.5 s ago, say: two idle passes drop it (b posts no commands).
    sharedStore(region().slots[0].keepAlive, kKeepAliveLimit + 500);
    ASSERT_TRUE(waitForLog("!!!LOST CONNECTION TO a", 10000));
    const int64_t droppedAt = monotonicMs();
    EXPECT_EQ(sharedLoad(region().slots[0].inUse), 0);
    EXPECT_EQ(sharedLoad(region().slots[0].resetPending), 0);
    EXPECT_FALSE(server().exchange().awaitsReattach());
    EXPECT_TRUE(server().driver().running());
    EXPECT_EQ(logCount("ZAVO driver closed."), 1);  // the reset's

    b.closeInput();
    ASSERT_TRUE(b.wait());
    ASSERT_TRUE(waitFor([&] { return logCount("ZAVO driver closed.") == 2; }));
    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    // The buffers b made while a's slot was still awaited, told by their time stamps (ms
    // modulo 2^22, in units of 2^-23).
    constexpr int64_t kWrap = int64_t{1} << 22;
    std::set<int64_t> madeMeanwhile;
    size_t heardA = 0;
    for (size_t f = 0; f + 1 < frames.size(); f += 2) {
        heardA += frames[f] != 0.0f;
        const auto stamp = static_cast<int64_t>(frames[f + 1] * static_cast<float>(1 << 23));
        const int64_t sinceReset = ((stamp - resetAt) % kWrap + kWrap) % kWrap;
        if (frames[f + 1] != 0.0f && sinceReset < droppedAt - resetAt) madeMeanwhile.insert(stamp);
    }
    // a's last samples, left in its slot, are never heard again.
    EXPECT_EQ(heardA, 0u);
    // Every cycle of the wait played b, give or take what a loaded machine skips: a cycle
    // waiting for a plays nothing (the reply thread collects) or one buffer per half second.
    const int64_t cycles = (droppedAt - resetAt) * 48 / 2048;
    EXPECT_GT(static_cast<int64_t>(madeMeanwhile.size()), cycles / 2)
        << madeMeanwhile.size() << " of " << cycles << " cycles";
}

INSTANTIATE_TEST_SUITE_P(BothCollectionModes, DeadDuringReset, ::testing::Values(0, 1),
                         [](const auto& info) {
                             return info.param ? std::string("ReplyThread")
                                               : std::string("BufferSwitchWaits");
                         });

TEST_F(DriverFaults, AClientWhoseProcessEndsWhileItsResetIsPendingIsDroppedAtOnce) {
    startServer();
    ChildProcess& a = client("a", {"attach", "channels", "-", "0", "start", "keep"});
    ChildProcess& b = client("b", {"attach", "channels", "-", "1", "start", "keep"});
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    ASSERT_EQ(expectLine(b, "start"), "start 0");
    ASSERT_EQ(::kill(a.pid(), SIGSTOP), 0);
    ASSERT_EQ(control("reset"), "reset -> 1");
    ASSERT_TRUE(waitForLog("Driver requested Reset"));
    const int64_t resetAt = monotonicMs();
    a.kill();
    // Its slot lock tells, long before its keep-alive would run out (31 s).
    ASSERT_TRUE(waitForLog("!!!LOST CONNECTION TO a",
                           static_cast<int>(10000 - (monotonicMs() - resetAt))));
    EXPECT_EQ(expectLine(b, "reset"), "reset 0");
    EXPECT_FALSE(server().exchange().awaitsReattach());
    EXPECT_TRUE(server().driver().running());
}

TEST_F(DriverFaults, StartAndBufferFailuresAfterAResetLeaveTheServerServing) {
    startServer();
    ChildProcess& a = client("a", {"attach", "channels", "-", "0", "start", "keep"});
    ChildProcess& b = client("b", {"attach", "channels", "0", "1", "start", "keep"});
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    ASSERT_EQ(expectLine(b, "start"), "start 0");

    setSetting("failStart", "1");
    EXPECT_EQ(control("reset"), "reset -> 1");
    for (ChildProcess* c : {&a, &b}) EXPECT_EQ(expectLine(*c, "reset"), "reset -5");
    EXPECT_GE(logCount("*** ERROR: ZAVO Driver fails to start (ZAVOStart() fails)!"), 1);
    EXPECT_TRUE(server().driver().loaded());
    EXPECT_FALSE(server().driver().running());
    EXPECT_EQ(server().attachedClientCount(), 2);

    // The buffers exist, so the device can ask for the next reset; now it starts again.
    removeSetting("failStart");
    EXPECT_EQ(control("reset"), "reset -> 1");
    for (ChildProcess* c : {&a, &b}) EXPECT_EQ(expectLine(*c, "reset"), "reset 0");
    EXPECT_TRUE(server().driver().running());

    setSetting("failCreateBuffers", "1");
    EXPECT_EQ(control("reset"), "reset -> 1");
    for (ChildProcess* c : {&a, &b}) EXPECT_EQ(expectLine(*c, "reset"), "reset -5");
    EXPECT_GE(logCount("*** ERROR: ZAVOCreateBuffers fails!"), 1);
    EXPECT_TRUE(server().driver().loaded());
    EXPECT_FALSE(server().driver().running());
    // Still serving: commands are answered, and the failure is the driver's, as reported.
    a.send("channels - 0");
    EXPECT_EQ(expectLine(a, "channels"), "channels -5");
    a.send("facts");
    EXPECT_EQ(expectLine(a, "facts").rfind("facts 0 ", 0), 0u);

    a.closeInput();
    b.closeInput();
    EXPECT_TRUE(a.wait() && b.wait());
    EXPECT_TRUE(waitForLog("ZAVO driver closed."));
    EXPECT_EQ(logCountStartingWith("!!!LOST CONNECTION TO"), 0);
}

TEST_F(DriverFaults, ADeviceWhoseNoticeReturnsOnlyAfterItsNextSwitchKeepsItsClockAndAudio) {
    // Every hand-over of output then overlaps the next buffer switch, which waits for it only
    // a bounded time; unbounded, the device's clock would stop at its second cycle.
    setSetting("noticeWaitsForSwitch", "1");
    setSetting("bufferSize", "1024");  // 21.3 ms
    captureOutputs();
    startServer();
    ChildProcess& a =
        client("a", {"attach", "channels", "-", "0", "output", "0.25", "start", "keep"});
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    std::this_thread::sleep_for(1500ms);
    // The statistics are rewritten every second while the clock runs.
    ASSERT_GT(statistic("cycles"), 20);

    a.closeInput();
    EXPECT_TRUE(a.wait());
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));
    EXPECT_GT(statistic("notices"), 40);
    // The notices came before the switches they belong to: the client's output was played.
    EXPECT_GT(framesPlaying(0.25f), 40u * 1024);
}

}  // namespace
}  // namespace zavo::test
