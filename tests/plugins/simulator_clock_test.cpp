// The simulator's clock: cycles on time, positions and time stamps, both switch forms, the
// statistics file.

#include <time.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "tests/plugins/simulator_fixture.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

int64_t monotonicNow() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

class SimulatorClock : public testing::TestWithParam<bool> {
protected:
    bool timeInfoForm() const { return GetParam(); }
};

TEST_P(SimulatorClock, KeepsTimeAndCountsEveryCycle) {
    TempRegistry registry;
    registry.set("timeInfo", timeInfoForm() ? "1" : "0");
    const std::string stats = registry.scratchPath("stats");
    registry.set("stats", stats);
    DriverRef driver;
    ASSERT_NE(driver->init(0), 0);
    RecordingHost host(driver.get());
    host.callOutputReady = true;
    BufferInfo infos[2] = {{1, 0, {}}, {0, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 2, 256, host.callbacks()), 0);

    int64_t before = monotonicNow();
    ASSERT_EQ(driver->start(), 0);
    std::this_thread::sleep_for(600ms);
    ASSERT_EQ(driver->stop(), 0);
    int64_t elapsed = monotonicNow() - before;

    const std::vector<SeenCycle> cycles = host.cycles();
    const std::string statsText = readFile(stats);
    const int64_t skipped = statValue(statsText, "skipped");
    ASSERT_GE(cycles.size(), 2u);
    EXPECT_EQ(statValue(statsText, "cycles"), static_cast<int64_t>(cycles.size()));
    EXPECT_EQ(statValue(statsText, "notices"), static_cast<int64_t>(cycles.size()));
    EXPECT_EQ(statValue(statsText, "running"), 0);
    ASSERT_GE(skipped, 0);
    EXPECT_GE(statValue(statsText, "late"), skipped > 0 ? 1 : 0);

    // One deadline every 256 / 48000 s, performed or dropped.
    const double period = 256 * 1e9 / 48000;
    const double expected = elapsed / period;
    const double deadlines = static_cast<double>(cycles.size()) + static_cast<double>(skipped);
    EXPECT_NEAR(deadlines, expected, expected * 0.2);

    // The stamp is the deadline of the position: the clock's start + frames / rate, and the
    // clock started during start().
    const double start = static_cast<double>(cycles.front().stamp) -
                         static_cast<double>(cycles.front().position) / 48000 * 1e9;
    EXPECT_GE(start, static_cast<double>(before) - 1);
    for (size_t i = 0; i < cycles.size(); ++i) {
        const SeenCycle& c = cycles[i];
        EXPECT_EQ(c.index, static_cast<int32_t>(i % 2)) << i;
        EXPECT_EQ(c.switchFlag, 1);
        EXPECT_EQ(c.timeInfoForm, timeInfoForm());
        if (timeInfoForm()) {
            EXPECT_EQ(c.driverRate, 48000.0);
        } else {
            EXPECT_EQ(c.positionResult, 0);
        }
        ASSERT_EQ(c.position % 256, 0u) << i;
        double frames = static_cast<double>(c.position);
        EXPECT_NEAR(static_cast<double>(c.stamp) - start, frames / 48000 * 1e9, 2.0) << i;
        if (i > 0) {
            EXPECT_GT(c.position, cycles[i - 1].position) << i;
        }
    }
    // Positions advance by one buffer per deadline; dropped deadlines show as gaps.
    EXPECT_EQ(cycles.back().position, (cycles.size() - 1 + static_cast<uint64_t>(skipped)) * 256);

    // Stopped means stopped.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(host.cycleCount(), cycles.size());
}

INSTANTIATE_TEST_SUITE_P(BothSwitchForms, SimulatorClock, testing::Values(true, false),
                         [](const auto& info) { return info.param ? "TimeInfo" : "Plain"; });

TEST(SimulatorClockRate, ARateChangeWhileRunningRetimesTheClock) {
    TempRegistry registry;
    DriverRef driver;
    RecordingHost host(driver.get());
    BufferInfo infos[1] = {{0, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, 256, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    ASSERT_TRUE(host.waitForCycles(5));
    ASSERT_EQ(driver->setSampleRate(96000.0), 0);
    size_t changedAt = host.cycleCount();
    ASSERT_TRUE(host.waitForCycles(changedAt + 30));
    driver->stop();

    // Well after the change, cycles follow 256 / 96000 s apart, and carry the new rate.
    std::vector<SeenCycle> cycles = host.cycles();
    for (size_t i = changedAt + 3; i < cycles.size(); ++i) {
        double buffers = static_cast<double>(cycles[i].position - cycles[i - 1].position) / 256;
        EXPECT_NEAR(static_cast<double>(cycles[i].stamp - cycles[i - 1].stamp),
                    buffers * 256 / 96000 * 1e9, 1.0)
            << i;
        EXPECT_EQ(cycles[i].driverRate, 96000.0);
    }
}

TEST(SimulatorClockLateness, AHostThatOverrunsMakesTheClockDropDeadlines) {
    TempRegistry registry;
    const std::string stats = registry.scratchPath("stats");
    registry.set("stats", stats);
    DriverRef driver;
    RecordingHost host(driver.get());
    constexpr int kFrames = 1024;
    constexpr double kPeriodMs = kFrames * 1000.0 / 48000;  // 21.3 ms
    constexpr size_t kSlowCycle = 3;
    std::atomic<size_t> seen{0};
    // One buffer switch holds the clock for 3.25 periods.
    host.onCycle = [&](int32_t) {
        if (seen.fetch_add(1) == kSlowCycle)
            std::this_thread::sleep_for(
                std::chrono::microseconds(static_cast<int64_t>(kPeriodMs * 3.25 * 1000)));
    };
    BufferInfo infos[1] = {{0, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, kFrames, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    ASSERT_TRUE(host.waitForCycles(kSlowCycle + 4));
    driver->stop();

    std::vector<SeenCycle> cycles = host.cycles();
    std::string text = readFile(stats);
    int64_t skipped = statValue(text, "skipped");
    EXPECT_GE(statValue(text, "late"), 1);
    // The slow switch is the host's overrun, not a clock that woke late.
    EXPECT_GE(statValue(text, "overran"), 1);
    EXPECT_GE(skipped, 2);
    // The cycle after the slow one comes at the latest passed deadline, not at the next one.
    EXPECT_GE(cycles[kSlowCycle + 1].position - cycles[kSlowCycle].position, 3u * kFrames);
    EXPECT_EQ(cycles.back().position,
              (cycles.size() - 1 + static_cast<uint64_t>(skipped)) * kFrames);
}

TEST(SimulatorClockRestart, StartsAgainFromPositionZeroAndWritesStatsAtRelease) {
    TempRegistry registry;
    const std::string stats = registry.scratchPath("stats");
    registry.set("stats", stats);
    DriverRef driver;
    RecordingHost host(driver.get());
    BufferInfo infos[1] = {{1, 1, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, 64, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    EXPECT_EQ(driver->start(), 0);  // already running: nothing changes
    ASSERT_TRUE(host.waitForCycles(10));
    driver->stop();
    size_t firstRun = host.cycleCount();
    int64_t beforeRestart = monotonicNow();
    ASSERT_EQ(driver->start(), 0);
    ASSERT_TRUE(host.waitForCycles(firstRun + 10));
    // Positions count from the restart: the clock's start recovered from the first stamp
    // lies after the call.
    const SeenCycle restarted = host.cycles()[firstRun];
    EXPECT_GE(static_cast<double>(restarted.stamp) -
                  static_cast<double>(restarted.position) / 48000 * 1e9,
              static_cast<double>(beforeRestart) - 1);
    EXPECT_EQ(restarted.index, 0);
    // Disposing while running stops the clock first.
    EXPECT_EQ(driver->disposeBuffers(), 0);
    size_t total = host.cycleCount();
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(host.cycleCount(), total);
    driver.reset();
    EXPECT_EQ(statValue(readFile(stats), "cycles"), static_cast<int64_t>(total));
}

}  // namespace
}  // namespace zavo::test
