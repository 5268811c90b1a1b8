// The control channel: commands written to the Settings value `control` make the simulator
// call the host; the answers land in `control.result`.

#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/plugins/simulator_fixture.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

// Written aside and renamed into place, as the simulator expects, so it never reads half a file.
void sendCommands(TempRegistry& registry, const std::string& commands) {
    std::string dir = registry.settingsDir();
    std::string aside = dir + "/control.new";
    std::ofstream(aside) << commands;
    ASSERT_EQ(::rename(aside.c_str(), (dir + "/control").c_str()), 0);
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) result.push_back(line);
    return result;
}

TEST(SimulatorControl, WithoutBuffersThereIsNoHostToCall) {
    TempRegistry registry;
    DriverRef driver;
    ASSERT_NE(driver->init(0), 0);
    sendCommands(registry, "reset\nrate 44100\nmessage 5 0\n");
    std::string result = waitForLines(registry.settingsDir() + "/control.result", 3);
    EXPECT_EQ(lines(result), (std::vector<std::string>{"reset -> no host", "rate 44100 -> no host",
                                                       "message 5 0 -> no host"}));
    double rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000.0);
    EXPECT_FALSE(std::ifstream(registry.settingsDir() + "/control").good());
}

TEST(SimulatorControl, DeliversResetRateAndMessagesToTheHost) {
    TempRegistry registry;
    DriverRef driver;
    ASSERT_NE(driver->init(0), 0);
    RecordingHost host(driver.get());
    BufferInfo infos[1] = {{0, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, 256, host.callbacks()), 0);

    std::string commands = "reset\n  rate 44100  \n\n";
    std::vector<std::string> expected = {"reset -> " + std::to_string(3 * 10 + 1000),
                                         "rate 44100 -> done"};
    std::vector<std::pair<int32_t, int32_t>> messages = {{3, 0}};
    for (int32_t selector : {5, 6, 10, 11, 12, 13, 14, 15}) {
        int32_t value = selector == 12 ? -7 : 2;
        std::string command = "message " + std::to_string(selector) + " " + std::to_string(value);
        commands += command + "\n";
        expected.push_back(command + " -> " + std::to_string(selector * 10 + value + 1000));
        messages.emplace_back(selector, value);
    }
    commands += "message 99\nrate fast\nfrobnicate\n";
    expected.insert(expected.end(), {"message 99 -> bad arguments", "rate fast -> bad arguments",
                                     "frobnicate -> unknown command"});
    sendCommands(registry, commands);

    std::string result = waitForLines(registry.settingsDir() + "/control.result", expected.size());
    EXPECT_EQ(lines(result), expected);
    EXPECT_EQ(host.messages(), messages);
    EXPECT_EQ(host.rateChanges(), std::vector<double>{44100.0});
    double rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 44100.0);
}

TEST(SimulatorControl, RateCommandRetimesARunningClock) {
    TempRegistry registry;
    DriverRef driver;
    ASSERT_NE(driver->init(0), 0);
    RecordingHost host(driver.get());
    BufferInfo infos[1] = {{1, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, 128, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    ASSERT_TRUE(host.waitForCycles(3));
    sendCommands(registry, "rate 32000\n");
    waitForLines(registry.settingsDir() + "/control.result", 1);
    size_t changedAt = host.cycleCount();
    ASSERT_TRUE(host.waitForCycles(changedAt + 10));
    driver->stop();
    auto cycles = host.cycles();
    ASSERT_EQ(host.rateChanges(), std::vector<double>{32000.0});
    const SeenCycle& last = cycles.back();
    const SeenCycle& before = cycles[cycles.size() - 2];
    double buffers = static_cast<double>(last.position - before.position) / 128;
    EXPECT_NEAR(static_cast<double>(last.stamp - before.stamp), buffers * 128 / 32000 * 1e9, 1.0);
    EXPECT_EQ(last.driverRate, 32000.0);
}

TEST(SimulatorControl, CommandsSentBackToBackAreAllCarriedOut) {
    TempRegistry registry;
    DriverRef driver;
    ASSERT_NE(driver->init(0), 0);
    RecordingHost host(driver.get());
    BufferInfo infos[1] = {{0, 1, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, 256, host.callbacks()), 0);
    // A new command file may arrive before the last one was taken; each must be served.
    for (int i = 0; i < 20; ++i) {
        std::string dir = registry.settingsDir();
        while (std::ifstream(dir + "/control").good()) std::this_thread::sleep_for(1ms);
        sendCommands(registry, "message 13 " + std::to_string(i) + "\n");
    }
    auto result = lines(waitForLines(registry.settingsDir() + "/control.result", 20));
    ASSERT_EQ(result.size(), 20u);
    for (int i = 0; i < 20; ++i)
        EXPECT_EQ(result[static_cast<size_t>(i)],
                  "message 13 " + std::to_string(i) + " -> " + std::to_string(130 + i + 1000));
}

}  // namespace
}  // namespace zavo::test
