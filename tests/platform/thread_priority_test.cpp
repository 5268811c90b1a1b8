/*
 * Checks how the thread priority layer maps its levels onto Linux scheduling policies and nice
 * values, and how it reports them. Each test runs its changes on a fresh std::thread, so altered
 * scheduling ends with that thread and never touches the test runner's own thread.
 * schedulingRights probes what this process may do, and expectations branch on it instead of
 * assuming privileges. Turns orders the steps between a driver thread and the test thread, so a
 * ThreadPriorityHold's release happens on a thread other than the one it raised.
 */
#include "platform/thread_priority.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform_fixture.h"

namespace zavo {

// Tries SCHED_FIFO priority 1 and nice -5 on a throwaway thread; success of each call is the
// right, and the probe's changed scheduling ends when it is joined.
SchedulingRights schedulingRights() {
    SchedulingRights rights{};
    std::thread probe([&] {
        sched_param param{};
        param.sched_priority = 1;
        rights.realTime = sched_setscheduler(0, SCHED_FIFO, &param) == 0;
        rights.raiseNice = setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), -5) == 0;
    });
    probe.join();
    return rights;
}

namespace {

struct Scheduling {
    int policy;
    int value;  // SCHED_FIFO priority, or the nice value under SCHED_OTHER
};

// Reads FIFO priority for SCHED_FIFO and the nice value for any other policy, matching how the
// layer expresses each level.
Scheduling schedulingOf(pid_t tid) {
    const int policy = sched_getscheduler(tid);
    if (policy == SCHED_FIFO) {
        sched_param param{};
        sched_getparam(tid, &param);
        return {policy, param.sched_priority};
    }
    // getpriority may legitimately return -1, so errno is cleared to let a failure be told apart
    // from nice -1.
    errno = 0;
    return {policy, getpriority(PRIO_PROCESS, static_cast<id_t>(tid))};
}

using ThreadPriorityTest = PlatformTest;

struct LevelCase {
    int32_t level;
    Scheduling expected;
};

// Levels at or below 0 give nice 0, 1 gives nice -5, 2 to 14 give FIFO 60, and 15 upward give FIFO
// 80; for example -3 lands on the same scheduling as 0.
const LevelCase kLevels[] = {
    {-3, {SCHED_OTHER, 0}}, {0, {SCHED_OTHER, 0}},  {1, {SCHED_OTHER, -5}}, {2, {SCHED_FIFO, 60}},
    {7, {SCHED_FIFO, 60}},  {14, {SCHED_FIFO, 60}}, {15, {SCHED_FIFO, 80}}, {31, {SCHED_FIFO, 80}},
};

TEST_F(ThreadPriorityTest, LevelsMapToLinuxScheduling) {
    const SchedulingRights rights = schedulingRights();
    for (const LevelCase& c : kLevels) {
        // A new thread per case starts at level 0 with default scheduling, so one case's result
        // cannot leak into the next.
        std::thread worker([&] {
            // FIFO needs the real-time right, a negative nice needs the right to raise it, and
            // nice 0 needs none.
            const bool allowed = c.expected.policy == SCHED_FIFO ? rights.realTime
                                 : c.expected.value < 0          ? rights.raiseNice
                                                                 : true;
            EXPECT_EQ(currentThreadPriority(), 0);
            const bool ok = setCurrentThreadPriority(c.level);
            // The requested level is recorded even when the kernel refuses it, so this holds for
            // refused cases too.
            EXPECT_EQ(currentThreadPriority(), c.level);
            const Scheduling now = schedulingOf(gettid());
            if (!allowed) {
                EXPECT_FALSE(ok) << c.level;
                EXPECT_EQ(now.policy, SCHED_OTHER) << c.level;
            } else {
                EXPECT_TRUE(ok) << c.level;
                EXPECT_EQ(now.policy, c.expected.policy) << c.level;
                EXPECT_EQ(now.value, c.expected.value) << c.level;
            }
        });
        worker.join();
    }
}

TEST_F(ThreadPriorityTest, SaveRaiseRestoreRoundTrips) {
    const SchedulingRights rights = schedulingRights();
    if (!rights.realTime || !rights.raiseNice) {
        GTEST_SKIP() << "no real-time scheduling here; the fallback is covered below";
    }
    std::thread worker([] {
        // Stores the level, not the kernel state, so restoring from FIFO 80 with the saved level
        // must drop back to SCHED_OTHER at nice -5.
        ASSERT_TRUE(setCurrentThreadPriority(kPriorityAboveNormal));
        const int32_t saved = currentThreadPriority();
        EXPECT_EQ(saved, kPriorityAboveNormal);
        ASSERT_TRUE(setCurrentThreadPriority(kPriorityTimeCritical));
        EXPECT_EQ(schedulingOf(gettid()).policy, SCHED_FIFO);
        EXPECT_EQ(schedulingOf(gettid()).value, 80);
        ASSERT_TRUE(setCurrentThreadPriority(saved));
        EXPECT_EQ(currentThreadPriority(), kPriorityAboveNormal);
        EXPECT_EQ(schedulingOf(gettid()).policy, SCHED_OTHER);
        EXPECT_EQ(schedulingOf(gettid()).value, -5);
        ASSERT_TRUE(setCurrentThreadPriority(kPriorityNormal));
        EXPECT_EQ(schedulingOf(gettid()).value, 0);
    });
    worker.join();
}

// Sets scheduling directly through the kernel, bypassing the layer, like a driver that manages its
// own thread; SCHED_OTHER requires priority 0, and its nice is set afterwards.
void setOwnScheduling(const Scheduling& own) {
    sched_param param{};
    param.sched_priority = own.policy == SCHED_FIFO ? own.value : 0;
    ASSERT_EQ(sched_setscheduler(0, own.policy, &param), 0);
    if (own.policy == SCHED_OTHER) {
        ASSERT_EQ(setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), own.value), 0);
    }
}

// Steps that a test thread and the test's own thread take in turn.
class Turns {
public:
    // Each call moves the shared counter one step; await polls every millisecond until the counter
    // reaches the given turn.
    void next() { turn_.fetch_add(1); }
    void await(int turn) const {
        while (turn_.load() < turn) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    std::atomic<int> turn_{0};
};

// A driver's thread with scheduling of its own, set without this layer, is raised by its
// first hold of a run only, and gets exactly its own scheduling back when another thread
// ends the run; the next run raises it again.
TEST_F(ThreadPriorityTest, AHoldRaisesAForeignThreadOncePerRunAndGivesItsSchedulingBack) {
    const SchedulingRights rights = schedulingRights();
    if (!rights.realTime) GTEST_SKIP() << "no real-time scheduling here";
    struct Case {
        Scheduling own;
        Scheduling during;
    };
    // FIFO 70 is raised to 80, FIFO 90 already outranks the hold and stays at 90, and SCHED_OTHER
    // at nice 3 switches to FIFO 80.
    const Case cases[] = {{{SCHED_FIFO, 70}, {SCHED_FIFO, 80}},
                          {{SCHED_FIFO, 90}, {SCHED_FIFO, 90}},  // already above: untouched
                          {{SCHED_OTHER, 3}, {SCHED_FIFO, 80}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.own.value);
        ThreadPriorityHold hold(kPriorityTimeCritical);
        Turns turns;
        std::thread driver([&] {
            setOwnScheduling(c.own);
            for (int run = 1; run <= 2; ++run) {
                for (int cycle = 0; cycle < 1000; ++cycle) hold.hold();
                const Scheduling during = schedulingOf(gettid());
                EXPECT_EQ(during.policy, c.during.policy);
                EXPECT_EQ(during.value, c.during.value);
                // Only the first of the 1000 holds in a run counts, so the count equals the run
                // number, also for the thread left at 90.
                EXPECT_EQ(hold.raises(), static_cast<uint32_t>(run));
                // The level this layer reports is the thread's own business.
                EXPECT_EQ(currentThreadPriority(), 0);
                turns.next();        // the run ends on the other thread
                turns.await(2 * run);
                const Scheduling after = schedulingOf(gettid());
                EXPECT_EQ(after.policy, c.own.policy);
                EXPECT_EQ(after.value, c.own.value);
            }
        });
        // Odd turns are the driver's signal that its run is held, and even turns are the signal
        // that release has happened, so run 2 waits for turns 3 and 4.
        for (int run = 1; run <= 2; ++run) {
            turns.await(2 * run - 1);
            hold.release();
            turns.next();
        }
        driver.join();
    }
}

// The end of a run leaves alone a thread whose scheduling its owner changed meanwhile, and
// one that has ended, and still gives the others theirs back.
TEST_F(ThreadPriorityTest, ReleasePassesOverThreadsRescheduledOrEnded) {
    const SchedulingRights rights = schedulingRights();
    if (!rights.realTime) GTEST_SKIP() << "no real-time scheduling here";
    ThreadPriorityHold hold(kPriorityTimeCritical);
    Turns turns;
    // This thread is raised and then ends before the release, leaving the hold a record for a
    // thread that no longer exists.
    std::thread ended([&] {
        setOwnScheduling({SCHED_FIFO, 70});
        hold.hold();
    });
    ended.join();
    Scheduling rescheduledAfter{}, untouchedAfter{};
    std::thread rescheduled([&] {
        setOwnScheduling({SCHED_FIFO, 70});
        hold.hold();
        setOwnScheduling({SCHED_FIFO, 50});  // the driver's own decision, mid-run
        turns.next();
        turns.await(3);
        rescheduledAfter = schedulingOf(gettid());
    });
    std::thread untouched([&] {
        setOwnScheduling({SCHED_OTHER, 2});
        hold.hold();
        turns.next();
        turns.await(3);
        untouchedAfter = schedulingOf(gettid());
    });
    // Turn 2 means both living threads have held; turn 3 lets them read their scheduling only
    // after the release.
    turns.await(2);
    hold.release();
    turns.next();
    rescheduled.join();
    untouched.join();
    // All three holders count as raises, including the one that has already ended.
    EXPECT_EQ(hold.raises(), 3u);
    EXPECT_EQ(rescheduledAfter.policy, SCHED_FIFO);
    EXPECT_EQ(rescheduledAfter.value, 50);
    EXPECT_EQ(untouchedAfter.policy, SCHED_OTHER);
    EXPECT_EQ(untouchedAfter.value, 2);
}

TEST_F(ThreadPriorityTest, WithoutRealTimeRightsTheThreadFallsBackAndReportsIt) {
    // A separate process without real-time rights runs the check, and exit code 3 means it was
    // started under a positive nice it may not undo.
    auto peer = startPeer({"priority"});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));
    if (peer->exitCode() == 3) GTEST_SKIP() << "run under nice, without the right to undo it";
    ASSERT_EQ(peer->exitCode(), 0) << peer->output();
    // Raise refused, SCHED_OTHER kept, level 15 recorded; back to normal works.
    EXPECT_EQ(peer->output(), "raise 0 policy 0 level 15 restore 1 policy 0 nice 0\n");
}

TEST_F(ThreadPriorityTest, AnotherThreadIsReachedByItsKernelId) {
    std::atomic<pid_t> tid{0};
    std::atomic<bool> release{false};
    std::thread worker([&] {
        tid.store(gettid());
        while (!release.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // Spins until the worker has published its kernel id, which is never 0 for a live thread.
    while (tid.load() == 0) {
        std::this_thread::yield();
    }
    const SchedulingRights rights = schedulingRights();
    EXPECT_EQ(setThreadPriority(tid.load(), kPriorityAboveNormal), rights.raiseNice);
    if (rights.raiseNice) {
        EXPECT_EQ(schedulingOf(tid.load()).value, -5);
    }
    EXPECT_EQ(setThreadPriority(tid.load(), kPriorityTimeCritical), rights.realTime);
    if (rights.realTime) {
        EXPECT_EQ(schedulingOf(tid.load()).policy, SCHED_FIFO);
        EXPECT_EQ(schedulingOf(tid.load()).value, 80);
    }
    // Returning to normal is expected to succeed without any rights, since it only lowers
    // scheduling.
    EXPECT_TRUE(setThreadPriority(tid.load(), kPriorityNormal));
    EXPECT_EQ(schedulingOf(tid.load()).policy, SCHED_OTHER);
    EXPECT_EQ(schedulingOf(tid.load()).value, 0);
    release.store(true);
    worker.join();

    // Zero, negative and out-of-range ids are all refused rather than being taken as the calling
    // thread.
    EXPECT_FALSE(setThreadPriority(0, kPriorityNormal));
    EXPECT_FALSE(setThreadPriority(-4, kPriorityNormal));
    EXPECT_FALSE(setThreadPriority(INT32_MAX, kPriorityNormal));  // beyond any pid_max
}

}  // namespace
}  // namespace zavo
