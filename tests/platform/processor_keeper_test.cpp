#include "platform/processor_keeper.h"

#include <dirent.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <fstream>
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

TEST(ProcessorKeeper, SpinsOffWhicheverProcessorTheCycleMovesTo) {
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu)
        if (CPU_ISSET(cpu, &mask)) cpus.push_back(cpu);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";

    ProcessorKeeper keeper;
    keeper.start();
    pid_t tid = -1;
    for (auto giveUp = Clock::now() + std::chrono::seconds(2); tid < 0 && Clock::now() < giveUp;)
        if ((tid = findThread("zavo-keeper")) < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(tid, 0) << "no keeper thread";

    // There and back: each move must take the keeper off the cycle's new processor.
    uint64_t cycle = 0;
    EXPECT_TRUE(keeperLeaves(keeper, cycle, tid, cpus[0], cpus[1]));
    EXPECT_TRUE(keeperLeaves(keeper, cycle, tid, cpus[1], cpus[0]));
    EXPECT_TRUE(keeperLeaves(keeper, cycle, tid, cpus[0], cpus[1]));
    keeper.stop();
    EXPECT_LT(findThread("zavo-keeper"), 0);
}

}  // namespace zavo
