// The cycle itself, on a region of its own with real events and its real reply thread: the
// layout it is handed, and the misses of a cycle that the next one overtakes.

#include "host/buffer_cycle.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <thread>

#include "tests/support/test_namespace.h"

namespace zavo {
namespace {

class NoClients final : public CycleClients {
public:
    uint32_t unwakeableSlots() const override { return 0; }
    uint32_t lostSlots() const override { return 0; }
    EventHandle processRequestEvent(int32_t) const override { return kNoEvent; }
};

TEST(BufferCycleTest, ALayoutIsTakenWhileQuiescedAndRefusedWhileStreaming) {
    Signal replies;
    NoClients clients;
    RunSupport run;
    BufferCycle cycle(nullptr, replies, clients, run);
    cycle.setCyclePeriod(48000.0);

    ChannelLayout layout(256, 2, 2);
    layout.describe(false, 1, 19);
    float halves[2][256] = {};
    layout.addBuffer(false, 1, halves[0], halves[1]);
    ASSERT_TRUE(cycle.installLayout(layout));
    EXPECT_EQ(cycle.layout().createdOutputCount(), 1);
    EXPECT_EQ(cycle.layout().createdOutput(0), 1);
    EXPECT_EQ(cycle.layout().outputFormat(1).buffers[1], halves[1]);
    EXPECT_EQ(cycle.periodNs(), 5333333);

    cycle.resume();
    EXPECT_FALSE(cycle.installLayout(ChannelLayout(512, 2, 2)));
    EXPECT_EQ(cycle.layout().bufferFrames(), 256);
    EXPECT_EQ(cycle.periodNs(), 5333333);

    cycle.quiesce();
    EXPECT_TRUE(cycle.installLayout(ChannelLayout(512, 2, 2)));
    EXPECT_EQ(cycle.layout().createdOutputCount(), 0);
    EXPECT_EQ(cycle.periodNs(), 10666666);
}

// Zeros, paid for only where the test writes.
class ZeroRegion {
public:
    ZeroRegion()
        : region_(static_cast<SharedRegion*>(mmap(nullptr, sizeof(SharedRegion),
                                                  PROT_READ | PROT_WRITE,
                                                  MAP_PRIVATE | MAP_ANONYMOUS, -1, 0))) {}
    ~ZeroRegion() { munmap(region_, sizeof(SharedRegion)); }
    SharedRegion* operator->() { return region_; }
    SharedRegion* get() { return region_; }

private:
    SharedRegion* region_;
};

class SlotZero final : public CycleClients {
public:
    explicit SlotZero(EventHandle request) : request_(request) {}
    uint32_t unwakeableSlots() const override { return 0; }
    uint32_t lostSlots() const override { return 0; }
    EventHandle processRequestEvent(int32_t index) const override {
        return index == 0 ? request_ : kNoEvent;
    }

private:
    EventHandle request_;
};

template <class Condition>
bool within(Condition condition, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A device whose switches come before the cycles' deadlines (here: back to back, with a period
// of seconds): the reply thread never gives those cycles up, and still the client that does
// not answer them has missed them, becomes late, and is heard again from its first reply.
TEST(BufferCycleTest, ACycleTheNextOneOvertakesIsMissedByWhomItWaitedFor) {
    test::ScopedNamespace names;
    ZeroRegion region;
    Signal replies;
    const EventHandle request = Signal::createEvent("cycle-test.request");
    ASSERT_NE(request, kNoEvent);
    SlotZero clients(request);
    RunSupport run;
    BufferCycle cycle(region.get(), replies, clients, run);
    constexpr int kFrames = 8192;
    ChannelLayout layout(kFrames, 0, 1);
    layout.describe(false, 0, 19);
    static float halves[2][kFrames];
    layout.addBuffer(false, 0, halves[0], halves[1]);
    ASSERT_TRUE(cycle.installLayout(layout));
    cycle.setCyclePeriod(1000.0);  // 8.2 s
    ClientSlot& slot = region->slots[0];
    sharedStore(slot.outputWanted[0], uint8_t{1});
    sharedStore(slot.started, 1);
    sharedStore(slot.inUse, 1);
    cycle.collectOnReplyThread(true);
    cycle.resume();

    TimeInfoRecord time{};
    for (int k = 0; k < kLateAfterMisses; ++k) {
        cycle.bufferSwitch(&time, k, 1);
        EXPECT_EQ(cycle.lateSlots(), 0u) << "after " << k << " overtaken";
    }
    cycle.bufferSwitch(&time, kLateAfterMisses, 1);
    EXPECT_EQ(cycle.lateSlots(), 1u);

    // The client answers the request it finds; everyone woken is late, so the cycle waits
    // for it and hands its output over.
    ASSERT_EQ(Signal::signalAndWait(request, 0), WaitResult::Signalled);
    const int half = sharedLoad(region->header.bufferIndex);
    std::fill_n(outputSamplesOf(slot, half, 0), kFrames, 0.5f);
    sharedStore(slot.outputReady, 1);
    replies.signal();
    EXPECT_TRUE(within([&] { return cycle.lateSlots() == 0; }, std::chrono::seconds(5)));
    // The reply thread is in time again while it takes the reply; quiescing waits until that
    // collection, and with it the hand-over, is over.
    cycle.quiesce();
    EXPECT_EQ(halves[half][0], 0.5f);
    EXPECT_EQ(halves[half][kFrames - 1], 0.5f);
    cycle.collectOnReplyThread(false);
    Signal::closeEvent(request);
}

}  // namespace
}  // namespace zavo
