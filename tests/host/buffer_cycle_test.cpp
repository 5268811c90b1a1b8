// The cycle's layout: handed over whole, only while no cycle runs, and its buffer size sets
// the period.

#include "host/buffer_cycle.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace zavo
