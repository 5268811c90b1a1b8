// The control channel: commands written to the Settings value `control` make the simulator
// call the host; the answers land in `control.result`.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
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

// Anyone who can write the Settings key can put a FIFO under a value's name: reading it
// would block until a writer comes. Neither the settings nor the control channel may wait for
// one, or creating the driver (a client's attach) and closing it would hang.
TEST(SimulatorControl, FifosAmongTheSettingsNeitherBlockNorCount) {
    TempRegistry registry;
    registry.set("outputs", "3");
    const std::string inputs = registry.settingsDir() + "/inputs";
    const std::string control = registry.settingsDir() + "/control";
    ASSERT_EQ(::mkfifo(inputs.c_str(), 0600), 0);

    auto done = std::async(std::launch::async, [&] {
        std::vector<std::string> seen;
        DriverRef driver;
        if (driver->init(0) == 0) return seen;
        int32_t in = 0, out = 0;
        driver->getChannels(&in, &out);
        seen.push_back(std::to_string(in) + " " + std::to_string(out));
        if (::mkfifo(control.c_str(), 0600) != 0) return seen;
        seen.push_back(waitForLines(registry.settingsDir() + "/control.result", 1));
        driver.reset();  // joins the control thread
        seen.push_back("closed");
        return seen;
    });
    if (done.wait_for(20s) != std::future_status::ready) {
        // Let every blocked reader go, so that the failure is reported rather than a hang.
        do {
            for (const std::string& fifo : {inputs, control, control + ".taken"}) {
                const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) ::close(fd);
            }
        } while (done.wait_for(100ms) != std::future_status::ready);
        FAIL() << "a FIFO among the settings blocked the driver";
    }
    EXPECT_EQ(done.get(), (std::vector<std::string>{
                              "2 3", "(control) -> refused: not a readable file\n", "closed"}));
}

// Lines of nothing but blanks of any kind (form feed and vertical tab too) are no commands;
// a control file beyond 64 KiB is refused whole.
TEST(SimulatorControl, BlankLinesAndOversizedFilesAreNoCommands) {
    TempRegistry registry;
    DriverRef driver;
    ASSERT_NE(driver->init(0), 0);
    sendCommands(registry, "\f\n\v\n \f\v\t\r\nfrobnicate\f\n");
    const std::string result = registry.settingsDir() + "/control.result";
    EXPECT_EQ(lines(waitForLines(result, 1)),
              std::vector<std::string>{"frobnicate -> unknown command"});
    sendCommands(registry, std::string(64 * 1024, '\n') + "frobnicate\n");
    EXPECT_EQ(lines(waitForLines(result, 2)),
              (std::vector<std::string>{"frobnicate -> unknown command",
                                        "(control) -> refused: over 64 KiB"}));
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
    // Rates no clock can keep (not numbers, infinite, periods beyond any count) are refused.
    commands += "message 99\nrate fast\nrate inf\nrate nan\nrate 1e-300\nrate 1e300\nfrobnicate\n";
    expected.insert(expected.end(),
                    {"message 99 -> bad arguments", "rate fast -> bad arguments",
                     "rate inf -> bad arguments", "rate nan -> bad arguments",
                     "rate 1e-300 -> bad arguments", "rate 1e300 -> bad arguments",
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
