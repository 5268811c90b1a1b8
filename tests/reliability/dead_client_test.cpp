// A client process that dies must not silence the others: its slot lock tells the server at
// once, in both ways of collecting output; clients without a usable lock keep the liveness
// rule.

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "platform/object_names.h"
#include "platform/slot_lock.h"
#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

int slotOf(const std::string& attachLine) {
    // "attach 0 <slot>"
    return std::atoi(attachLine.substr(attachLine.rfind(' ') + 1).c_str());
}

class DeadClient : public ServerFixture, public ::testing::WithParamInterface<int> {
protected:
    DeadClient() : ServerFixture(ServerRole::WhenStarted) {}
    bool outputsAreSilent(int slot) {
        const auto& samples = region().slots[slot].outputSamples;
        const float* first = &samples[0][0][0];
        return std::all_of(first, first + sizeof samples / sizeof(float),
                           [](float sample) { return sample == 0.0f; });
    }
};

TEST_P(DeadClient, IsDroppedAtOnceWhileTheOthersPlayOnWhole) {
    setSetting("outputReady", std::to_string(GetParam()));
    // Cycles long enough that a slow machine (or a sanitizer) does not make a late: every
    // frame after b's end is counted.
    setSetting("bufferSize", "2048");
    captureOutputs();
    startServer();
    ChildProcess& a =
        client("a", {"attach", "channels", "-", "0", "output", "0.25", "start", "keep"});
    ChildProcess& b =
        client("b", {"attach", "channels", "-", "1", "output", "0.5", "start", "keep"});
    const std::string attachedA = expectLine(a, "attach");
    const std::string attachedB = expectLine(b, "attach");
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    ASSERT_EQ(expectLine(b, "start"), "start 0");
    const int slotB = slotOf(attachedB);
    // b has been heard.
    b.send("cycles 10");
    ASSERT_EQ(expectLine(b, "cycles"), "cycles 0 10");

    b.kill();
    // The liveness rule alone would take 31 s.
    ASSERT_TRUE(waitForLog("!!!LOST CONNECTION TO b", 5000));
    EXPECT_EQ(sharedLoad(region().slots[slotB].inUse), 0);
    EXPECT_TRUE(server().driver().loaded());
    EXPECT_TRUE(server().driver().running());
    EXPECT_EQ(logCount("ZAVO driver closed."), 0);
    EXPECT_EQ(server().exchange().lostSlots(), 0u);
    // The slot's next client will not be heard with b's samples.
    EXPECT_TRUE(outputsAreSilent(slotB));

    // 20 cycles of a alone (0.85 s), of which the capture must hold 0.4 s.
    a.send("cycles 20");
    ASSERT_EQ(expectLine(a, "cycles"), "cycles 0 20");
    a.send("stop detach");
    a.closeInput();
    ASSERT_TRUE(a.wait());
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));
    EXPECT_TRUE(outputsAreSilent(slotOf(attachedA)));

    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    size_t lastB = 0;
    size_t lastA = 0;
    for (size_t f = 0; f + 1 < frames.size(); f += 2) {
        if (frames[f + 1] == 0.5f) lastB = f;
        if (frames[f] == 0.25f) lastA = f;
    }
    ASSERT_GT(lastB, 0u);
    // a played on after b was dropped, and every frame of it is whole:
    // a's output, and silence where b was.
    EXPECT_GT(lastA - lastB, 2u * 48000 * 4 / 10);
    size_t broken = 0;
    std::string firstBroken;
    for (size_t f = lastB + 2; f <= lastA; f += 2) {
        if (frames[f] == 0.25f && frames[f + 1] == 0.0f) continue;
        if (broken++ == 0)
            firstBroken = "frame " + std::to_string((f - lastB) / 2) +
                          " after b's last: " + std::to_string(frames[f]) + ", " +
                          std::to_string(frames[f + 1]);
    }
    EXPECT_EQ(broken, 0u) << firstBroken;
}

INSTANTIATE_TEST_SUITE_P(BothCollectionModes, DeadClient, ::testing::Values(0, 1),
                         [](const auto& info) {
                             return info.param ? std::string("ReplyThread")
                                               : std::string("BufferSwitchWaits");
                         });

class HungClient : public ServerFixture, public ::testing::WithParamInterface<int> {
protected:
    HungClient() : ServerFixture(ServerRole::WhenStarted) {}
};

TEST_P(HungClient, TheOthersPlayOnWholeAndTheLateClientIsNamedOnce) {
    // A client that stops answering (stopped by a signal, so it holds its lock and looks
    // alive): each cycle is handed over at its deadline with what came, the other's output
    // and silence for it, and after a few cycles it is no longer waited for. The log names
    // it once when it becomes late and once when it has been back for a while.
    setSetting("outputReady", std::to_string(GetParam()));
    setSetting("bufferSize", "1024");
    captureOutputs();
    startServer();
    auto [a, b] = startTwoPlaying();
    ASSERT_FALSE(HasFailure());
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(::kill(b.pid(), SIGSTOP), 0);
    std::this_thread::sleep_for(2300ms);
    ASSERT_EQ(::kill(b.pid(), SIGCONT), 0);
    EXPECT_TRUE(waitForLog("Client b is in time again.", 5000));
    a.closeInput();
    b.closeInput();
    ASSERT_TRUE(a.wait() && b.wait());
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));
    EXPECT_EQ(logCountStartingWith("!!!LOST CONNECTION TO"), 0);
    EXPECT_EQ(logCount("Client b is late: the others no longer wait for it."), 1);
    EXPECT_EQ(logCount("Client b is in time again."), 1);

    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    // Counted from the first frame both played to the last: the two start and stop one
    // after the other, so either may play alone for a cycle at either end.
    auto playsBoth = [&](size_t f) { return frames[f] == 0.25f && frames[f + 1] == 0.5f; };
    size_t first = frames.size(), last = 0;
    for (size_t f = 0; f + 1 < frames.size(); f += 2) {
        if (!playsBoth(f)) continue;
        first = std::min(first, f);
        last = f;
    }
    size_t both = 0, aAlone = 0, other = 0;
    std::string firstOther;
    for (size_t f = first; f <= last; f += 2) {
        const float left = frames[f], right = frames[f + 1];
        if (playsBoth(f))
            ++both;
        else if (left == 0.25f && right == 0.0f)
            ++aAlone;
        // A cycle that one of them missed on a busy machine plays the other alone; anything
        // but what came is a fault.
        else if ((left != 0.0f || right != 0.0f) && !(left == 0.0f && right == 0.5f) &&
                 other++ == 0)
            firstOther = "frame " + std::to_string(f / 2) + ": " + std::to_string(left) + ", " +
                         std::to_string(right) + " after " + std::to_string(both) + " both, " +
                         std::to_string(aAlone) + " a alone";
    }
    EXPECT_GT(both, 10u * 1024);
    // b was stopped for 2.3 s: a plays on, alone, for most of it (not the device replaying
    // what it had).
    EXPECT_GT(aAlone, 48000u * 3 / 2);
    EXPECT_EQ(other, 0u) << firstOther;
}

INSTANTIATE_TEST_SUITE_P(BothCollectionModes, HungClient, ::testing::Values(0, 1),
                         [](const auto& info) {
                             return info.param ? std::string("ReplyThread")
                                               : std::string("BufferSwitchWaits");
                         });

class SlotLocks : public ServerFixture {
protected:
    SlotLocks() : ServerFixture(ServerRole::WhenStarted) {}
};

TEST_F(SlotLocks, ClientsWithoutAUsableLockKeepTheLivenessRule) {
    startServer();
    // Slot 0's lock file grants others reading: it fails the owner check and is not used.
    const std::string squatted = *lockFilePath(slotLockName(0));
    ::close(::open(squatted.c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(squatted.c_str(), 0644);
    ChildProcess& c = client("c", {"attach", "channels", "-", "0", "start", "keep"});
    ASSERT_EQ(expectLine(c, "attach"), "attach 0 0");

    // Clients that know nothing of locks: slot 5 with a lock file left free by an earlier
    // client, slot 6 with none.
    {
        SlotLock earlier;
        ASSERT_EQ(earlier.acquire(5, 100), SlotLockResult::Acquired);
    }
    for (int index : {5, 6}) {
        ClientSlot& slot = region().slots[index];
        sharedStore(slot.eventNumber, index);
        sharedStore(slot.keepAlive, 0);
        sharedStore(slot.inUse, 1);
        ASSERT_EQ(postRaw(slot, kCommandAttach), 1);
    }
    ASSERT_EQ(expectLine(c, "start"), "start 0");
    // A client with a usable lock, ended after c: once the server has dropped it, its slot
    // watcher and its request loop have looked at the others since c ended.
    ChildProcess& d = client("d", {"attach", "keep"});
    ASSERT_EQ(expectLine(d, "attach").rfind("attach 0 ", 0), 0u);
    c.kill();
    d.kill();
    ASSERT_TRUE(waitForLog("!!!LOST CONNECTION TO d"));
    // c was started: the cycles have woken it in vain for a few rounds since.
    ASSERT_TRUE(waitForLog("Client c is late: the others no longer wait for it."));
    for (int index : {0, 5, 6}) EXPECT_EQ(sharedLoad(region().slots[index].inUse), 1) << index;
    EXPECT_EQ(logCountStartingWith("!!!LOST CONNECTION TO"), 1);
    EXPECT_EQ(server().exchange().lostSlots(), 0u);
}

TEST_F(SlotLocks, ASlotWhoseLockIsStillHeldIsLeftToItsHolder) {
    startServer();
    // A process the server dropped, still alive and holding slot 0's lock, may come back
    // to it; a new client takes the next slot.
    SlotLock holder;
    ASSERT_EQ(holder.acquire(0, 100), SlotLockResult::Acquired);
    ChildProcess& c = client("c", {"attach", "keep"});
    EXPECT_EQ(expectLine(c, "attach"), "attach 0 1");
    EXPECT_EQ(sharedLoad(region().slots[0].inUse), 0);
    holder.release();
    ChildProcess& d = client("d", {"attach", "keep"});
    EXPECT_EQ(expectLine(d, "attach"), "attach 0 0");
}

}  // namespace
}  // namespace zavo::test
