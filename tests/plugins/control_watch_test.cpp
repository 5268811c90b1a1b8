// The simulator's wait for a command file: it must end for the file however it is put in
// place, also after its directory was replaced, and for nothing else.

#include "plugins/simulator/control_watch.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include "tests/plugins/simulator_fixture.h"

namespace zavo::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Far beyond any machine's delay: a wait that runs this long was not woken by the event.
constexpr auto kLongWait = 60s;

// Looks for the file and waits, as the control thread does, until the file is there; how
// long that took.
std::future<Clock::duration> lookUntilThere(simulator::ControlWatch& watch, fs::path file) {
    return std::async(std::launch::async, [&watch, file] {
        const auto start = Clock::now();
        while (!fs::exists(file)) watch.wait(kLongWait);
        return Clock::now() - start;
    });
}

struct PutCase {
    const char* name;
    std::function<void(const fs::path& dir)> put;
};

void PrintTo(const PutCase& c, std::ostream* out) { *out << c.name; }

class ControlWatchPut : public ::testing::TestWithParam<PutCase> {};

TEST_P(ControlWatchPut, TheWaitEndsForTheFile) {
    TempRegistry registry;
    const fs::path dir = registry.settingsDir();
    simulator::ControlWatch watch(dir.string(), "control");
    auto seen = lookUntilThere(watch, dir / "control");
    // Let the waiter set up its watch and settle into the wait.
    std::this_thread::sleep_for(100ms);
    GetParam().put(dir);
    ASSERT_EQ(seen.wait_for(kLongWait / 2), std::future_status::ready)
        << "the wait did not end for the file";
}

INSTANTIATE_TEST_SUITE_P(
    ControlWatch, ControlWatchPut,
    ::testing::Values(
        PutCase{"MovedIntoPlace",
                [](const fs::path& dir) {
                    std::ofstream(dir / "control.new") << "reset\n";
                    fs::rename(dir / "control.new", dir / "control");
                }},
        PutCase{"WrittenInPlace",
                [](const fs::path& dir) { std::ofstream(dir / "control") << "reset\n"; }},
        // The directory the watch was set up on goes; the file comes in a new one of the
        // same name.
        PutCase{"IntoANewDirectory",
                [](const fs::path& dir) {
                    fs::remove_all(dir);
                    std::this_thread::sleep_for(100ms);
                    fs::create_directories(dir);
                    std::this_thread::sleep_for(100ms);
                    std::ofstream(dir / "control") << "reset\n";
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ControlWatch, WakeEndsAWait) {
    TempRegistry registry;
    simulator::ControlWatch watch(registry.settingsDir(), "control");
    watch.wait(kLongWait);  // sets up the watch and returns at once
    auto woken = std::async(std::launch::async, [&] { watch.wait(kLongWait); });
    std::this_thread::sleep_for(100ms);
    watch.wake();
    EXPECT_EQ(woken.wait_for(kLongWait / 2), std::future_status::ready);
}

// Results and statistics are written next to the command file all the time; they must not
// wake the control thread.
TEST(ControlWatch, OtherFilesLetTheWaitRunItsTime) {
    TempRegistry registry;
    const fs::path dir = registry.settingsDir();
    simulator::ControlWatch watch(dir.string(), "control");
    watch.wait(kLongWait);
    const auto start = Clock::now();
    auto waited = std::async(std::launch::async, [&] { watch.wait(400ms); });
    for (int i = 0; i < 5; ++i) {
        std::ofstream(dir / "control.result", std::ios::app) << "reset -> 0\n";
        std::this_thread::sleep_for(20ms);
    }
    waited.get();
    EXPECT_GE(Clock::now() - start, 400ms);
}

}  // namespace
}  // namespace zavo::test
