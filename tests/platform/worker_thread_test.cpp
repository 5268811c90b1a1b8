#include "platform/worker_thread.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/thread_priority.h"
#include "platform_fixture.h"

namespace zavo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A run loop shaped like the server's: waits on its work Signal with stopSignal as the one
// other, and on each work wake-up reports the level its thread sees.
class ProbeThread : public WorkerThread {
public:
    ~ProbeThread() override { stop(); }

    void run() override {
        runs.fetch_add(1);
        while (running.load()) {
            if (work.signalAndWait(1000, &stopSignal, 1) && running.load()) {
                reportedLevel.store(currentThreadPriority());
                reported.signal();
            }
        }
    }

    // The level the thread reports, or -100 when it didn't answer.
    int32_t askLevel() {
        reportedLevel.store(-100);
        work.signal();
        return reported.signalAndWait(10000) ? reportedLevel.load() : -100;
    }

    Signal work;
    Signal reported;
    std::atomic<int> runs{0};
    std::atomic<int32_t> reportedLevel{-100};
};

bool threadExists(int32_t tid) {
    return tid != 0 && std::filesystem::exists("/proc/self/task/" + std::to_string(tid));
}

template <typename Condition>
bool eventually(Condition condition) {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(milliseconds(1));
    }
    return true;
}

int policyOf(int32_t tid) {
    return sched_getscheduler(tid);
}
int niceOf(int32_t tid) {
    return getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
}

using WorkerThreadTest = PlatformTest;

TEST_F(WorkerThreadTest, StartRunsTheBodyAndStopEndsItWithExitCode4321) {
    ProbeThread worker;
    EXPECT_FALSE(worker.running.load());
    EXPECT_EQ(worker.priority.load(), 2);
    EXPECT_NE(worker.stopSignal.handle(), kNoEvent);
    EXPECT_EQ(worker.exitCode(), -1);

    worker.start(kPriorityHighest);
    EXPECT_TRUE(worker.running.load());
    EXPECT_TRUE(worker.hasThread());
    ASSERT_TRUE(eventually([&] { return worker.threadId() != 0; }));
    const int32_t tid = worker.threadId();
    EXPECT_TRUE(threadExists(tid));
    EXPECT_EQ(worker.askLevel(), kPriorityHighest);
    if (schedulingRights().realTime) {
        EXPECT_EQ(policyOf(tid), SCHED_FIFO);
    }

    worker.stop();
    EXPECT_FALSE(worker.running.load());
    EXPECT_FALSE(worker.hasThread());
    EXPECT_EQ(worker.threadId(), 0);
    EXPECT_EQ(worker.exitCode(), 4321);
    EXPECT_EQ(worker.runs.load(), 1);
    // The join returns once the kernel has cleared the thread's id, which it does on the
    // thread's way out, a moment before the task leaves /proc: gone, but not at once.
    EXPECT_TRUE(eventually([&] { return !threadExists(tid); }));

    // A stopped worker starts a new thread.
    worker.start(kPriorityNormal);
    ASSERT_TRUE(eventually([&] { return worker.threadId() != 0; }));
    EXPECT_NE(worker.threadId(), tid);
    EXPECT_EQ(worker.askLevel(), kPriorityNormal);
    worker.stop();
    EXPECT_EQ(worker.runs.load(), 2);
}

TEST_F(WorkerThreadTest, StartOnARunningThreadOnlyChangesItsPriority) {
    const SchedulingRights rights = schedulingRights();
    ProbeThread worker;
    worker.start(kPriorityHighest);
    ASSERT_TRUE(eventually([&] { return worker.threadId() != 0; }));
    const int32_t tid = worker.threadId();
    ASSERT_EQ(worker.askLevel(), kPriorityHighest);

    worker.start(kPriorityAboveNormal);
    EXPECT_EQ(worker.threadId(), tid);
    EXPECT_EQ(worker.priority.load(), kPriorityAboveNormal);
    EXPECT_EQ(worker.askLevel(), kPriorityAboveNormal);
    EXPECT_EQ(policyOf(tid), SCHED_OTHER);
    if (rights.raiseNice) {
        EXPECT_EQ(niceOf(tid), -5);
    }

    worker.start(kPriorityTimeCritical);
    EXPECT_EQ(worker.askLevel(), kPriorityTimeCritical);
    if (rights.realTime) {
        EXPECT_EQ(policyOf(tid), SCHED_FIFO);
    }
    worker.start(kPriorityNormal);
    EXPECT_EQ(worker.askLevel(), kPriorityNormal);
    EXPECT_EQ(policyOf(tid), SCHED_OTHER);
    EXPECT_EQ(niceOf(tid), 0);
    EXPECT_EQ(worker.runs.load(), 1);
    worker.stop();
}

TEST_F(WorkerThreadTest, StopWithoutAThreadReturnsAtOnce) {
    ProbeThread never;
    auto begin = Clock::now();
    never.stop();
    never.stop();
    EXPECT_FALSE(never.running.load());
    EXPECT_EQ(never.exitCode(), -1);

    ProbeThread twice;
    twice.start(kPriorityNormal);
    twice.stop();
    twice.stop();
    EXPECT_EQ(twice.exitCode(), 4321);
    // Far below the 5 s that a wait for a missing thread would take.
    EXPECT_LT(Clock::now() - begin, std::chrono::milliseconds(2500));
}

class ReturningThread : public WorkerThread {
public:
    ~ReturningThread() override { stop(); }
    void run() override { runs.fetch_add(1); }
    std::atomic<int> runs{0};
};

TEST_F(WorkerThreadTest, ABodyThatReturnsEndsTheThreadButNotRunning) {
    ReturningThread worker;
    worker.start(kPriorityNormal);
    ASSERT_TRUE(eventually([&] { return worker.exitCode() == 4321; }));
    EXPECT_TRUE(worker.running.load());
    const int32_t tid = worker.threadId();
    ASSERT_TRUE(eventually([&] { return !threadExists(tid); }));
    worker.start(kPriorityAboveNormal);  // running: only the stored level changes
    EXPECT_EQ(worker.runs.load(), 1);
    EXPECT_EQ(worker.priority.load(), kPriorityAboveNormal);
    worker.stop();
    EXPECT_FALSE(worker.running.load());
    EXPECT_EQ(worker.exitCode(), 4321);
    worker.start(kPriorityNormal);
    worker.stop();
    EXPECT_EQ(worker.runs.load(), 2);
}

// Ignores `running` until released, like a body stuck in a driver call.
class StubbornThread : public WorkerThread {
public:
    explicit StubbornThread(StopWait wait = StopWait::AtMost5s) : WorkerThread(wait) {}
    void run() override {
        runs.fetch_add(1);
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        while (!released.load() && Clock::now() < deadline) {
            std::this_thread::sleep_for(milliseconds(5));
        }
    }
    std::atomic<bool> released{false};
    std::atomic<int> runs{0};
};

TEST_F(WorkerThreadTest, StopGivesUpOnAThreadThatDoesNotEndWithinFiveSeconds) {
    StubbornThread worker;
    worker.start(kPriorityNormal);
    ASSERT_TRUE(eventually([&] { return worker.threadId() != 0; }));
    const int32_t tid = worker.threadId();
    const auto begin = Clock::now();
    worker.stop();
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(4900));
    EXPECT_FALSE(worker.running.load());
    EXPECT_FALSE(worker.hasThread());
    EXPECT_EQ(worker.exitCode(), -1);
    EXPECT_TRUE(threadExists(tid));

    worker.released.store(true);
    ASSERT_TRUE(eventually([&] { return !threadExists(tid); }));
    // The abandoned thread no longer reports to this object.
    EXPECT_EQ(worker.exitCode(), -1);

    worker.start(kPriorityNormal);
    worker.stop();
    EXPECT_EQ(worker.exitCode(), 4321);
    EXPECT_EQ(worker.runs.load(), 2);
}

TEST_F(WorkerThreadTest, StopWaitsOnForAThreadThatUsesItsOwnersObjects) {
    // A thread that may use what its owner frees after stop is never abandoned: stop goes on
    // waiting past the five seconds until the thread has ended.
    StubbornThread worker(StopWait::UntilEnded);
    worker.start(kPriorityNormal);
    ASSERT_TRUE(eventually([&] { return worker.threadId() != 0; }));
    const int32_t tid = worker.threadId();
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(6000));
        worker.released.store(true);
    });
    worker.stop();
    EXPECT_TRUE(worker.released.load());
    EXPECT_EQ(worker.exitCode(), 4321);
    EXPECT_TRUE(eventually([&] { return !threadExists(tid); }));  // reaped a moment after
    release.join();
}

TEST_F(WorkerThreadTest, AThreadThatCannotBeCreatedLeavesRunningSetUntilStop) {
    auto peer = startPeer({"no-thread"});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));
    ASSERT_EQ(peer->exitCode(), 0) << peer->output();
    if (peer->output() == "skipped\n") {
        GTEST_SKIP() << "sanitizer builds can't run with a small address space";
    }
    EXPECT_EQ(peer->output(), "limiting\nthread 0 running 1\nrunning 0 exit -1\n");
}

}  // namespace
}  // namespace zavo
