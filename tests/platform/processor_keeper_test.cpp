#include "platform/processor_keeper.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <utility>
#include <string>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace zavo {
namespace {

using Clock = std::chrono::steady_clock;

pid_t findThread(const std::string& name) {
    DIR* tasks = opendir("/proc/self/task");
    if (tasks == nullptr) return -1;
    pid_t found = -1;
    while (const dirent* entry = readdir(tasks)) {
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string line;
        if (std::getline(comm, line) && line == name) found = std::atoi(entry->d_name);
    }
    closedir(tasks);
    return found;
}

int64_t onProcessorNs(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/schedstat");
    int64_t ns = 0;
    stat >> ns;
    return ns;
}

pid_t awaitKeeperThread() {
    pid_t tid = -1;
    for (auto giveUp = Clock::now() + std::chrono::seconds(2); tid < 0 && Clock::now() < giveUp;)
        if ((tid = findThread("zavo-keeper")) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return tid;
}

std::vector<int> twoProcessors() {
    cpu_set_t mask;
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0) return cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    return cpus;
}

void pinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

bool mayRunOn(pid_t tid, int cpu) {
    cpu_set_t set;
    return sched_getaffinity(tid, sizeof set, &set) == 0 && CPU_ISSET(cpu, &set);
}

// Runs cycles 1 ms apart from a thread pinned to `cpu` until the keeper has left that
// processor for `other`, or two seconds have passed.
bool keeperLeaves(ProcessorKeeper& keeper, uint64_t& cycle, pid_t keeperTid, int cpu, int other) {
    bool left = false;
    std::thread driver([&] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        if (pthread_setaffinity_np(pthread_self(), sizeof one, &one) != 0) return;
        const auto giveUp = Clock::now() + std::chrono::seconds(2);
        while (!left && Clock::now() < giveUp) {
            keeper.cycleBegan(++cycle);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            keeper.cycleDone(cycle);
            left = !mayRunOn(keeperTid, cpu) && mayRunOn(keeperTid, other);
        }
    });
    driver.join();
    return left;
}

}  // namespace

TEST(ProcessorKeeper, ReadsTheWordsASettingMayHold) {
    const std::pair<const char*, std::optional<KeeperMode>> cases[] = {
        {"off", KeeperMode::Off},   {"on", KeeperMode::On},     {"auto", KeeperMode::Auto},
        {"AUTO", KeeperMode::Auto}, {"Off", KeeperMode::Off},   {"true", KeeperMode::On},
        {"false", KeeperMode::Off}, {"yes", KeeperMode::On},    {"no", KeeperMode::Off},
        {"1", KeeperMode::On},      {"0", KeeperMode::Off},     {"", std::nullopt},
        {"automatic", std::nullopt}, {" on", std::nullopt},     {"2", std::nullopt},
    };
    for (const auto& [word, mode] : cases) EXPECT_EQ(keeperModeNamed(word), mode) << word;
    for (const KeeperMode mode : {KeeperMode::Off, KeeperMode::On, KeeperMode::Auto})
        EXPECT_EQ(keeperModeNamed(keeperModeName(mode)), mode);
}

TEST(ProcessorKeeper, AutoPaysWhereItSavesTenMicrosecondsAndAHundredthOfThePeriod) {
    struct Case {
        int64_t keptUs, idleUs, periodUs;
        bool pays;
    };
    const Case cases[] = {
        {40, 80, 1333, true},    // 40 us of 1.33 ms
        {40, 50, 1333, false},   // 10 us: less than a hundredth
        {100, 130, 5333, false}, // 30 us of 5.3 ms
        {100, 160, 5333, true},
        {50, 59, 500, false},    // a hundredth, but under 10 us
        {50, 61, 500, true},
        {80, 60, 1333, false},   // slower with the spin
    };
    for (const Case& c : cases)
        EXPECT_EQ(keeperPays(c.keptUs * 1000, c.idleUs * 1000, c.periodUs * 1000), c.pays)
            << c.keptUs << " " << c.idleUs << " " << c.periodUs;
    EXPECT_EQ(describeKeeper(KeeperMode::Off), "Processor keeper: off.");
    EXPECT_EQ(describeKeeper(KeeperMode::On), "Processor keeper: on.");
    EXPECT_NE(describeKeeper(KeeperMode::Auto).find("Processor keeper: auto ("), std::string::npos);

    if (twoProcessors().size() < 2) GTEST_SKIP() << "needs two processors";
    for (const KeeperMode mode : {KeeperMode::Off, KeeperMode::On, KeeperMode::Auto}) {
        ProcessorKeeper keeper;
        keeper.setMode(mode);
        keeper.start(1333333);
        EXPECT_EQ(keeper.running(), mode != KeeperMode::Off) << keeperModeName(mode);
        keeper.stop();
        EXPECT_FALSE(keeper.running());
    }
}

// Auto tries the spin on the cycles themselves: blocks with it and without it, then keeps it
// only if the cycles with it took less time by enough.
TEST(ProcessorKeeper, AutoKeepsAProcessorOnlyWhereTheCyclesWithItWereShorter) {
    if (twoProcessors().size() < 2) GTEST_SKIP() << "needs two processors";
    // Long cycles and wide gaps either way: a loaded machine's late wake-ups (half a
    // millisecond on average over a trial has been seen) are far smaller than the gaps. Equal
    // cycles would leave the decision to that noise, which can exceed the hundredth of the
    // period that keeping needs.
    constexpr auto kPeriod = std::chrono::milliseconds(20);
    struct Case {
        std::chrono::microseconds kept, idle;
        bool keeps;
    };
    const Case cases[] = {
        {std::chrono::microseconds(200), std::chrono::microseconds(6000), true},
        {std::chrono::microseconds(4000), std::chrono::microseconds(1000), false},
    };
    for (const Case& c : cases) {
        ProcessorKeeper keeper;
        keeper.setMode(KeeperMode::Auto);
        keeper.start(std::chrono::nanoseconds(kPeriod).count());
        int spun = 0;
        std::thread driver([&] {
            // Cycles until the keeper has decided, as a stream goes on: on a loaded machine
            // its class gives the keeper no time for a while, and its trial begins and its
            // decision comes that much later.
            const auto giveUp = Clock::now() + std::chrono::seconds(10);
            auto next = Clock::now();
            for (uint64_t cycle = 1; keeper.trialIdleNs() == 0 && Clock::now() < giveUp; ++cycle) {
                std::this_thread::sleep_until(next);
                next += kPeriod;
                keeper.cycleBegan(cycle);
                const bool spins = keeper.spinsFor(cycle);
                spun += spins ? 1 : 0;
                std::this_thread::sleep_for(spins ? c.kept : c.idle);
                keeper.cycleDone(cycle);
            }
        });
        driver.join();
        EXPECT_EQ(keeper.autoKeeps(), c.keeps)
            << keeper.trialKeptNs() << " ns with, " << keeper.trialIdleNs() << " ns without";
        // Half the trial with the spin, half without.
        EXPECT_GE(spun, kKeeperTrialCycles / 2);
        keeper.stop();
    }
}

TEST(ProcessorKeeper, SpinsOffWhicheverProcessorTheCycleMovesTo) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";

    ProcessorKeeper keeper;
    keeper.setEnabled(true);
    keeper.start(1000000);
    const pid_t tid = awaitKeeperThread();
    ASSERT_GT(tid, 0) << "no keeper thread";

    // There and back: each move must take the keeper off the cycle's new processor.
    uint64_t cycle = 0;
    EXPECT_TRUE(keeperLeaves(keeper, cycle, tid, cpus[0], cpus[1]));
    EXPECT_TRUE(keeperLeaves(keeper, cycle, tid, cpus[1], cpus[0]));
    EXPECT_TRUE(keeperLeaves(keeper, cycle, tid, cpus[0], cpus[1]));
    keeper.stop();
    EXPECT_LT(findThread("zavo-keeper"), 0);
}

// The spin is for the first client's wake-up: once something else has run on the keeper's
// processor after the cycle began, the keeper leaves it, even though the cycle goes on.
TEST(ProcessorKeeper, StopsSpinningOnceSomethingElseRanOnItsProcessor) {
    const std::vector<int> cpus = twoProcessors();
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    constexpr auto kPeriod = std::chrono::milliseconds(50);
    ProcessorKeeper keeper;
    keeper.setEnabled(true);
    keeper.start(std::chrono::nanoseconds(kPeriod).count());
    const pid_t tid = awaitKeeperThread();
    ASSERT_GT(tid, 0) << "no keeper thread";

    int64_t spunAfter = -1;
    std::thread driver([&] {
        pinTo(cpus[0]);  // the keeper moves to the other processor
        auto next = Clock::now();
        for (uint64_t cycle = 1; cycle <= 4; ++cycle) {
            std::this_thread::sleep_until(next);
            next += kPeriod;
            keeper.cycleBegan(cycle);
            if (cycle < 4) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                keeper.cycleDone(cycle);
                continue;
            }
            // The last cycle's first client runs on the keeper's processor for a while, and
            // the cycle stays unfinished for most of its period after that.
            std::thread client([&] {
                pinTo(cpus[1]);
                for (auto end = Clock::now() + std::chrono::milliseconds(5); Clock::now() < end;) {
                }
            });
            client.join();
            const int64_t before = onProcessorNs(tid);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            spunAfter = onProcessorNs(tid) - before;
            keeper.cycleDone(cycle);
        }
    });
    driver.join();
    keeper.stop();
    // Spinning on, the keeper would have taken most of the 20 ms.
    EXPECT_LT(spunAfter, 5000000) << "the keeper spun on after a client took its processor";
}

}  // namespace zavo
