// Audio through the whole system: real client processes, the server in this process and the
// simulator's clock, with what reaches the simulator's outputs read back from its capture.

#include <sched.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "platform/realtime_check.h"
#include "tests/support/server_fixture.h"
#include "tests/support/process_status.h"
#include "tests/support/sanitizer_build.h"

namespace zavo::test {
namespace {

class Streaming : public ServerFixture {};

class BothCollectionModes : public Streaming, public ::testing::WithParamInterface<int> {};

TEST_P(BothCollectionModes, StartedClientsAreSummedExactlyAndOnlyOnWantedChannels) {
    setSetting("outputReady", std::to_string(GetParam()));
    captureOutputs();
    startServer();
    // A second of cycles each (188 of 256 frames), counted rather than timed: a slow machine
    // (or a sanitizer) may take some of them to stop the two.
    ChildProcess& a = client("a", {"attach", "channels", "-", "0,1", "output", "0.25", "start",
                                   "cycles", "188", "wait", "stop", "detach"});
    ChildProcess& b = client("b", {"attach", "channels", "-", "0", "output", "0.5", "start",
                                   "cycles", "188", "wait", "stop", "detach"});
    ASSERT_EQ(a.expect("start").value_or(""), "start 0");
    ASSERT_EQ(b.expect("start").value_or(""), "start 0");
    EXPECT_EQ(sharedLoad(region().header.outputReadySupported), GetParam());
    // b does not feed output 1; what lies in its samples there must not be heard. (Its slot
    // is the one it was given: the two attach at the same time.)
    const std::string attachedB = b.lines().front();  // "attach 0 <slot>"
    ClientSlot& slotB = region().slots[std::stoi(attachedB.substr(attachedB.rfind(' ') + 1))];
    for (int half = 0; half < 2; ++half)
        std::fill_n(slotB.outputSamples[half][1], kMaxFrames, 0.9f);
    ASSERT_EQ(a.expect("cycles").value_or(""), "cycles 0 188");
    ASSERT_EQ(b.expect("cycles").value_or(""), "cycles 0 188");
    a.send("go");
    b.send("go");
    ASSERT_TRUE(a.wait() && b.wait());
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));

    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    size_t summed = 0;
    for (size_t f = 0; f + 1 < frames.size(); f += 2) {
        const float left = frames[f], right = frames[f + 1];
        EXPECT_TRUE(left == 0.0f || left == 0.25f || left == 0.5f || left == 0.75f) << left;
        EXPECT_TRUE(right == 0.0f || right == 0.25f) << right;
        summed += left == 0.75f;
    }
    // Of a second of two clients at 48 kHz, well over 300 ms is heard summed.
    EXPECT_GT(summed, 48000u * 3 / 10);
}

// An output that a cycle's replies leave alone is silent in that cycle, whatever the
// clients wrote there in earlier cycles: once the only client that fed output 1 has
// stopped, output 1 is silence while output 0 still carries the other client.
TEST_P(BothCollectionModes, AnOutputNoReplyReachesIsSilentInThatCycle) {
    setSetting("outputReady", std::to_string(GetParam()));
    captureOutputs();
    startServer();
    // Half a second of cycles (94 of 256 frames) of both, then as many of "first" alone.
    ChildProcess& both = client("both", {"attach", "channels", "-", "0,1", "output", "0.25",
                                         "start", "wait", "cycles", "94", "stop", "wait",
                                         "detach"});
    ChildProcess& first = client("first", {"attach", "channels", "-", "0", "output", "0.5",
                                           "start", "wait", "cycles", "94", "wait", "stop",
                                           "detach"});
    ASSERT_EQ(both.expect("start").value_or(""), "start 0");
    ASSERT_EQ(first.expect("start").value_or(""), "start 0");
    both.send("go");
    ASSERT_EQ(both.expect("cycles").value_or(""), "cycles 0 94");
    ASSERT_EQ(both.expect("stop").value_or(""), "stop 0");
    first.send("go");
    ASSERT_EQ(first.expect("cycles").value_or(""), "cycles 0 94");
    first.send("go");
    both.send("go");
    ASSERT_TRUE(both.wait() && first.wait());
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));

    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    size_t alone = 0, stale = 0;
    for (size_t f = 0; f + 1 < frames.size(); f += 2) {
        if (frames[f] != 0.5f) continue;  // only "first" fed output 0 in this frame
        ++alone;
        stale += frames[f + 1] != 0.0f;
    }
    // Half a second of "first" alone, less what a slow machine takes to stop "both".
    EXPECT_GT(alone, 48000u / 10);
    EXPECT_EQ(stale, 0u) << "output 1 kept samples from cycles before";
}

INSTANTIATE_TEST_SUITE_P(OutputReady, BothCollectionModes, ::testing::Values(0, 1),
                         [](const auto& info) {
                             return info.param ? std::string("ReplyThread")
                                               : std::string("BufferSwitchWaits");
                         });

// The kernel ids of this process's threads at SCHED_FIFO `priority`.
std::vector<pid_t> threadsAtFifo(int priority) {
    std::vector<pid_t> found;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        const auto tid = static_cast<pid_t>(std::stoi(task.path().filename().string()));
        sched_param param{};
        if (sched_getscheduler(tid) == SCHED_FIFO && sched_getparam(tid, &param) == 0 &&
            param.sched_priority == priority)
            found.push_back(tid);
    }
    return found;
}

// What a run holds from its first cycle to its end: the driver's thread at time-critical,
// raised once however many cycles run; the cycle's memory locked; the processor keeper as set.
// The next run takes them again.
TEST_F(Streaming, ARunRaisesTheDriversThreadOnceLocksTheCyclesMemoryAndKeepsAProcessor) {
    captureOutputs();
    startServer();
    server().runSupport().setKeeperMode(KeeperMode::On);
    const bool twoProcessors = std::thread::hardware_concurrency() >= 2;
    const MemoryLockFacts memory = probeMemoryLock();
    const bool realtime = probeRealtime().granted;
    ChildProcess& c = client("c", {"attach", "channels", "0,1", "0,1", "output", "0.25", "start",
                                   "wait", "stop", "wait", "start", "wait", "stop", "detach"});
    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_EQ(c.expect("start").value_or(""), "start 0");
        const int64_t cycles = statistic("cycles");
        ASSERT_TRUE(waitFor([&] { return statistic("cycles") > cycles + 20; }, 5000));
        RunSupport& support = server().runSupport();
        EXPECT_EQ(support.priorityRaises(), static_cast<uint32_t>(run));
        if (realtime) {
            EXPECT_EQ(threadsAtFifo(80).size(), 1u);
        }
        const MemoryLockReport report = support.memoryLockReport();
        // Events, header, slots' fields, two accumulator sets, two halves of two inputs and
        // of the client's two outputs: some tens of pages.
        EXPECT_GT(report.wantedBytes, 16u * 4096);
        if (memory.unlimited || memory.limitBytes > int64_t{1} << 20) {
            EXPECT_TRUE(report.complete()) << report.lockedBytes << " of " << report.wantedBytes;
            // The sanitizers make mlock do nothing.
            if (!kSanitizedBuild) {
                EXPECT_GE(processStatusKiB("VmLck:") * 1024,
                          static_cast<int64_t>(report.lockedBytes));
            }
        }
        EXPECT_EQ(support.keeperRunning(), twoProcessors);

        c.send("go");
        ASSERT_EQ(c.expect("stop").value_or(""), "stop 0");
        ASSERT_TRUE(waitFor([&] { return !server().cycle().streaming(); }));
        EXPECT_EQ(support.priorityRaises(), static_cast<uint32_t>(run));
        EXPECT_EQ(support.memoryLockReport().wantedBytes, 0u);
        EXPECT_FALSE(support.keeperRunning());
        c.send("go");
    }
    EXPECT_TRUE(c.wait());
}

TEST_F(Streaming, AStoppedClientIsNeitherWokenNorAwaitedAndAStartedOneIsAwaited) {
    setSetting("outputReady", "0");  // the buffer switch waits for the clients itself
    captureOutputs();
    startServer();
    ChildProcess& player = client("player", {"attach", "channels", "-", "0", "output", "0.5",
                                             "start", "wait", "stop", "detach"});
    ASSERT_EQ(player.expect("start").value_or(""), "start 0");

    // A silent slot, attached but never started, with events of its own.
    ClientSlot& silent = region().slots[9];
    sharedStore(silent.eventNumber, 9);
    sharedStore(silent.keepAlive, 0);
    sharedStore(silent.inUse, 1);
    ASSERT_TRUE(postRaw(silent, kCommandAttach));
    const EventHandle wake = Signal::createEvent(slotEventName(SlotEvent::ProcessRequest, 9));
    // The simulator writes its statistics once a second while running.
    ASSERT_TRUE(waitFor([&] { return statistic("cycles") > 0; }, 3000));
    EXPECT_FALSE(Signal::signalAndWait(wake, 0)) << "a stopped slot was woken";
    // Awaited, the silent slot would make every cycle late; a busy machine makes a few so.
    const int64_t lateBefore = statistic("late");
    EXPECT_LT(lateBefore * 10, statistic("cycles"));

    // Marked started (as a client that died while started would leave it): now every cycle
    // wakes it and waits for it, until its deadline and only for a few cycles; the device
    // still gets every cycle in time.
    sharedStore(silent.started, 1);
    EXPECT_TRUE(Signal::signalAndWait(wake, 10000)) << "a started slot was not woken";
    // The slot has no name.
    ASSERT_TRUE(waitForLog("Client  is late: the others no longer wait for it."));
    EXPECT_NE(server().cycle().lateSlots() & (1u << 9), 0u);
    // The statistics written since: the device got its cycles in time all the same.
    const int64_t cyclesThen = statistic("cycles");
    ASSERT_TRUE(waitFor([&] { return statistic("cycles") > cyclesThen; }, 5000));
    EXPECT_LT(statistic("late") * 10, statistic("cycles"));
    sharedStore(silent.started, 0);
    sharedStore(silent.inUse, 0);
    Signal::closeEvent(wake);
    player.send("go");
    EXPECT_TRUE(player.wait());
}

TEST_F(Streaming, AReplyAfterTheCycleIsCompleteIsDroppedAndItsFlagCleared) {
    setSetting("bufferSize", "8192");  // long cycles leave room to reply twice in one
    captureOutputs();
    startServer();
    ClientSlot& slot = region().slots[2];
    sharedStore(slot.eventNumber, 2);
    sharedStore(slot.keepAlive, 0);
    sharedStore(slot.outputWanted[0], uint8_t{1});
    sharedStore(slot.inUse, 1);
    ASSERT_EQ(postRaw(slot, kCommandAttach), 1);
    const EventHandle wake = Signal::createEvent(slotEventName(SlotEvent::ProcessRequest, 2));
    Signal reply(kProcessReplyEventName);
    ASSERT_EQ(postRaw(slot, kCommandCreateBuffers), 1);
    ASSERT_EQ(postRaw(slot, kCommandStart), 1);

    int dropped = 0;
    for (int cycle = 0; cycle < 6; ++cycle) {
        ASSERT_TRUE(Signal::signalAndWait(wake, 2000));
        const int half = sharedLoad(region().header.bufferIndex);
        std::fill_n(slot.outputSamples[half][0], 8192, 0.3f);
        sharedStore(slot.outputReady, 1);
        reply.signal();
        ASSERT_TRUE(waitFor([&] { return sharedLoad(slot.outputReady) == 0; }, 2000));
        // The cycle is complete; a second reply must not be heard (mixed again, it would
        // sound as 0.6). The samples stay as they are: the server may still be reading them,
        // and a client writes its output only when woken for the next cycle.
        sharedStore(slot.outputReady, 1);
        reply.signal();
        dropped += waitFor([&] { return sharedLoad(slot.outputReady) == 0; }, 2000);
    }
    EXPECT_EQ(dropped, 6);
    postRaw(slot, kCommandStop);
    postRaw(slot, kCommandDetach);
    Signal::closeEvent(wake);
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));

    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    size_t heard = 0;
    for (size_t f = 0; f < frames.size(); f += static_cast<size_t>(channels)) {
        EXPECT_TRUE(frames[f] == 0.0f || frames[f] == 0.3f) << frames[f];
        heard += frames[f] == 0.3f;
    }
    EXPECT_GE(heard, 4u * 8192);
}

TEST_F(Streaming, LoopedBackInputReachesTheClientsConverted) {
    setSetting("input", "loopback");
    setSetting("inputSampleType", "16");   // int16 on the way in
    setSetting("outputSampleType", "18");  // int32 on the way out
    captureOutputs();
    startServer();
    // a plays 0.5 on output 0; the simulator loops it to input 0; b copies input 0 to output 1.
    ChildProcess& a = client("a", {"attach", "channels", "-", "0", "output", "0.5", "start",
                                   "wait", "stop", "detach"});
    ChildProcess& b = client("b", {"attach", "channels", "0", "1", "copy", "start", "wait",
                                   "cycles", "56", "wait", "stop", "detach"});
    ASSERT_EQ(a.expect("start").value_or(""), "start 0");
    ASSERT_EQ(b.expect("start").value_or(""), "start 0");
    // 0.3 s of cycles (56 of 256 frames) with both started.
    b.send("go");
    ASSERT_EQ(b.expect("cycles").value_or(""), "cycles 0 56");
    a.send("go");
    b.send("go");
    ASSERT_TRUE(a.wait() && b.wait());
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));

    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    size_t copied = 0;
    for (size_t f = 1; f < frames.size(); f += 2) {
        EXPECT_TRUE(frames[f] == 0.0f || frames[f] == 0.5f) << frames[f];
        copied += frames[f] == 0.5f;
    }
    EXPECT_GT(copied, 48000u * 2 / 10);
}

TEST_F(Streaming, ThePlainBufferSwitchGivesAReducedTimeRecord) {
    setSetting("timeInfo", "0");
    startServer();
    ChildProcess& c =
        client("c", {"attach", "channels", "0", "0", "start", "cycles", "2", "wait", "detach"});
    ASSERT_EQ(c.expect("start").value_or(""), "start 0");
    // Each cycle fills the record before it wakes the client; the first one's sample
    // position is 0.
    ASSERT_EQ(c.expect("cycles").value_or(""), "cycles 0 2");
    pauseRequestLoop();  // keep the record still while reading it: no command will come
    const TimeInfoRecord& t = region().header.timeInfo;
    const auto zero = [](const uint8_t* p, size_t n) {
        return std::all_of(p, p + n, [](uint8_t b) { return b == 0; });
    };
    EXPECT_TRUE(zero(t.driverData, sizeof t.driverData));
    EXPECT_TRUE(zero(t.moreDriverData, sizeof t.moreDriverData));
    EXPECT_NE(t.systemTime.high | t.systemTime.low, 0u);
    EXPECT_NE(t.samplePosition.high | t.samplePosition.low, 0u);
    resumeRequestLoop();
    c.send("go");
    EXPECT_TRUE(c.wait());
}

TEST_F(Streaming, TheSimulatorsMessagesAreAnsweredAsTheTableSays) {
    startServer();
    ChildProcess& yes = client("yes", {"answer", "12", "1", "attach", "channels", "0", "0",
                                       "start", "keep"});
    ChildProcess& no = client("no", {"answer", "12", "0", "attach", "keep"});
    ASSERT_EQ(yes.expect("start").value_or(""), "start 0");
    ASSERT_TRUE(no.expect("attach"));

    EXPECT_EQ(control("message 12 0"), "message 12 0 -> 0");
    EXPECT_EQ(control("message 5 0"), "message 5 0 -> 1");
    EXPECT_EQ(control("message 1 10"), "message 1 10 -> 1");
    EXPECT_EQ(control("message 2 0"), "message 2 0 -> 2");
    // A device overrun: counted with the dropouts, asked of nobody.
    EXPECT_EQ(control("message 9 0"), "message 9 0 -> 1");
    CycleStats counted{};
    server().cycle().accounting().snapshot(counted);
    EXPECT_EQ(counted.driverOverloads, 1u);
    EXPECT_EQ(control("rate 44100"), "rate 44100 -> done");
    EXPECT_EQ(sharedLoad(region().header.sampleRate), 44100.0);
    for (ChildProcess* c : {&yes, &no}) {
        EXPECT_EQ(c->expect("rate-changed").value_or(""), "rate-changed 44100");
        c->closeInput();
        c->wait();
        const auto& lines = c->lines();
        for (const char* once : {"message 12", "message 5", "message 10", "rate-changed 44100"})
            EXPECT_EQ(std::count(lines.begin(), lines.end(), once), 1) << once;
        EXPECT_EQ(std::count(lines.begin(), lines.end(), "message 9"), 0);
    }
}

}  // namespace
}  // namespace zavo::test
