/*
 * Tests Signal, an auto-reset event that lives in a one-page shm object whose first 32-bit word
 * holds the state: 0 for unset, 1 for set. Setting stores 1. A wait consumes one set event, and a
 * wait on its own event plus a list of others consumes only the first set one, with its own event
 * counted first. Kernel failures and bad lists are only counted while waiting; a flush writes them
 * to a state-directory log, at most once a second and within a size bound. The fixture maps state
 * words directly, so the tests see them as another process would.
 */
#include "platform/log.h"
#include "platform/signal.h"
#include "platform/signal_failures.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/object_names.h"
#include "platform_fixture.h"

namespace zavo {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

class SignalTest : public PlatformTest {
protected:
    // The event's state word, mapped directly from its shm object, as a foreign process sees it.
    std::atomic_ref<uint32_t> rawWord(const std::string& name) {
        // Opens the object without O_CREAT, so the event must already exist. The descriptor is
        // closed at once, which the mapping survives, and the page is kept in mappings_ so the
        // returned reference stays valid until the fixture is destroyed.
        const auto objectName = eventObjectName(name);
        const int fd = shm_open(objectName->c_str(), O_RDWR, 0);
        EXPECT_GE(fd, 0);
        void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        EXPECT_NE(page, MAP_FAILED);
        mappings_.push_back(page);
        return std::atomic_ref<uint32_t>(*static_cast<uint32_t*>(page));
    }

    // Unmaps every page rawWord mapped. References it returned must not be used after this point.
    ~SignalTest() override {
        for (void* page : mappings_) {
            munmap(page, 4096);
        }
    }

    // Names "<prefix>0", "<prefix>1", ...
    static std::unique_ptr<Signal[]> namedSignals(const std::string& prefix, int count) {
        // create is called on default-constructed signals, replacing the unnamed event each one
        // starts with, as CreateReplacesTheHandle shows.
        std::unique_ptr<Signal[]> signals(new Signal[count]);
        for (int i = 0; i < count; ++i) {
            EXPECT_TRUE(signals[i].create(prefix + std::to_string(i)));
        }
        return signals;
    }

    // One page per rawWord call, even when the same name is mapped twice.
    std::vector<void*> mappings_;
};

TEST_F(SignalTest, AutoResetEventStartsUnsetAndIsConsumedByOneWait) {
    // An unnamed event and a named one must behave the same way.
    for (const char* name : {"", "Named"}) {
        Signal event(name);
        ASSERT_NE(event.handle(), kNoEvent) << name;
        EXPECT_FALSE(event.signalAndWait(0)) << name;
        EXPECT_TRUE(event.signal());
        EXPECT_TRUE(event.signal());  // setting a set event changes nothing
        EXPECT_TRUE(event.signalAndWait(0)) << name;
        EXPECT_FALSE(event.signalAndWait(0)) << name;
    }
    EXPECT_FALSE(failureLogExists());
}

TEST_F(SignalTest, SameNameIsTheSameEventAndObjectIsPrivatePage) {
    Signal first("Shared");
    // A second handle to the same name gets a different handle value but shares the same state.
    const EventHandle second = Signal::createEvent("Shared");
    ASSERT_NE(second, kNoEvent);
    EXPECT_NE(second, first.handle());
    EXPECT_TRUE(first.signal());
    EXPECT_TRUE(Signal::signalAndWait(second, 0));
    EXPECT_FALSE(first.signalAndWait(0));
    EXPECT_TRUE(Signal::signal(second));
    // Reading the word directly shows that a set is stored as 1 and a consumed event as 0.
    EXPECT_EQ(rawWord("Shared").load(), 1u);
    EXPECT_TRUE(first.signalAndWait(0));
    EXPECT_EQ(rawWord("Shared").load(), 0u);
    Signal::closeEvent(second);

    struct stat st {};
    ASSERT_EQ(stat(test::shmFilePath(*eventObjectName("Shared")).c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4096);
    // The backing object is one page with owner-only permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(SignalTest, CreateReplacesTheHandle) {
    Signal event;
    const EventHandle unnamed = event.handle();
    ASSERT_NE(unnamed, kNoEvent);
    // create closes the unnamed event and opens the named one. A set made through a separate
    // handle to the same name is then seen through the replaced handle.
    EXPECT_TRUE(event.create("Renamed"));
    EXPECT_NE(event.handle(), unnamed);
    EXPECT_FALSE(Signal::signal(unnamed));  // the old handle was closed
    EXPECT_TRUE(Signal::signal(Signal::createEvent("Renamed")));
    EXPECT_TRUE(event.signalAndWait(0));
    // A failed create still drops the old handle, leaving kNoEvent.
    EXPECT_FALSE(event.create("bad/name"));
    EXPECT_EQ(event.handle(), kNoEvent);
}

TEST_F(SignalTest, EmptyUnknownAndClosedHandlesFailSilentlyWithoutWaiting) {
    const EventHandle closed = Signal::createEvent("");
    ASSERT_NE(closed, kNoEvent);
    Signal::closeEvent(closed);
    const EventHandle later = Signal::createEvent("");
    // Handles only increase, so a closed value never names a later event, and every call on it
    // fails.
    EXPECT_GT(later, closed);  // never reused
    Signal::closeEvent(later);

    Signal valid;
    // Covers kNoEvent, closed handles, a value never handed out, and extreme values. Each one
    // fails without blocking, for a set, a wait, and a wait with a list.
    for (const EventHandle handle : {kNoEvent, closed, later, EventHandle{later + 1000},
                                     EventHandle{0x7fffffff}, EventHandle{UINT32_MAX}}) {
        EXPECT_FALSE(Signal::signal(handle)) << handle;
        // No limit: a wait that started would never return.
        EXPECT_FALSE(Signal::signalAndWait(handle, kInfinite)) << handle;
        EXPECT_FALSE(Signal::signalAndWait(handle, kInfinite, &valid, 1)) << handle;
    }
    // Closing kNoEvent, or a handle that is already closed, is allowed.
    Signal::closeEvent(kNoEvent);
    Signal::closeEvent(closed);

    const std::string overlong(300, 'n');
    for (const std::string& bad : {overlong, std::string("a/b")}) {
        Signal refused(bad);
        EXPECT_EQ(refused.handle(), kNoEvent);
        EXPECT_FALSE(refused.signal());
        EXPECT_FALSE(refused.signalAndWait(kInfinite));
        EXPECT_FALSE(refused.signalAndWait(kInfinite, &valid, 1));
        EXPECT_EQ(Signal::createEvent(bad), kNoEvent);
    }
    EXPECT_FALSE(failureLogExists());
}

TEST_F(SignalTest, ManyHandlesStayDistinct) {
    // Enough to spread over several blocks of the handle table.
    constexpr int kCount = 600;
    std::vector<EventHandle> handles;
    for (int i = 0; i < kCount; ++i) {
        // Even indices get unnamed events and odd ones named events, so both kinds spread across
        // the table.
        handles.push_back(Signal::createEvent(i % 2 == 0 ? "" : "H" + std::to_string(i)));
        ASSERT_NE(handles.back(), kNoEvent);
    }
    // Every third handle is set. Any state leaking between neighbouring handles would show in the
    // check below.
    for (int i = 0; i < kCount; i += 3) {
        ASSERT_TRUE(Signal::signal(handles[i]));
    }
    for (int i = 0; i < kCount; ++i) {
        EXPECT_EQ(Signal::signalAndWait(handles[i], 0),
                  i % 3 == 0 ? WaitResult::Signalled : WaitResult::TimedOut)
            << i;
    }
    for (const EventHandle handle : handles) {
        Signal::closeEvent(handle);
        // Once closed, each handle fails, whatever part of the table it was in.
        EXPECT_FALSE(Signal::signal(handle));
    }
}

TEST_F(SignalTest, WaitForAnyConsumesOnlyTheLowestSetEvent) {
    Signal own("Own");
    Signal other("Other");
    ASSERT_TRUE(other.signal());
    // Only the other event is set. The wait succeeds, consumes it, and leaves own at 0.
    EXPECT_TRUE(own.signalAndWait(0, &other, 1));
    EXPECT_FALSE(other.signalAndWait(0));  // the other was consumed
    EXPECT_EQ(rawWord("Own").load(), 0u);

    ASSERT_TRUE(own.signal());
    ASSERT_TRUE(other.signal());
    // Both are set. The first wait takes own and leaves the other at 1, the second takes the
    // other, and the third finds nothing.
    EXPECT_TRUE(own.signalAndWait(0, &other, 1));
    EXPECT_EQ(rawWord("Own").load(), 0u);
    EXPECT_EQ(rawWord("Other").load(), 1u);
    EXPECT_TRUE(own.signalAndWait(0, &other, 1));
    EXPECT_EQ(rawWord("Other").load(), 0u);
    EXPECT_FALSE(own.signalAndWait(0, &other, 1));
    EXPECT_FALSE(failureLogExists());
}

// 1..7 others use the fixed list, 8 and more an allocated one; both must behave alike.
class SignalCountTest : public SignalTest, public ::testing::WithParamInterface<int> {};

TEST_P(SignalCountTest, LowestSetOtherIsConsumedFirst) {
    const int count = GetParam();
    Signal own("Own");
    auto others = namedSignals("E", count);
    // low is the middle index and high the last one. For example, a count of 9 gives 4 and 8,
    // while a count of 1 makes both 0, so a single wait consumes the only set event.
    const int low = count / 2;
    const int high = count - 1;
    ASSERT_TRUE(others[high].signal());
    ASSERT_TRUE(others[low].signal());

    EXPECT_TRUE(own.signalAndWait(0, others.get(), count));
    EXPECT_EQ(rawWord("E" + std::to_string(low)).load(), 0u);
    // The higher event stays set after the first wait unless low and high are the same event.
    EXPECT_EQ(rawWord("E" + std::to_string(high)).load(), high == low ? 0u : 1u);
    if (high != low) {
        EXPECT_TRUE(own.signalAndWait(0, others.get(), count));
    }
    EXPECT_EQ(rawWord("E" + std::to_string(high)).load(), 0u);
    const auto start = Clock::now();
    // With everything unset, a 30 ms wait returns false, and not before 30 ms have passed.
    EXPECT_FALSE(own.signalAndWait(30, others.get(), count));
    EXPECT_GE(Clock::now() - start, milliseconds(30));

    // A set from another thread ends a wait without limit.
    std::thread setter([&] {
        std::this_thread::sleep_for(milliseconds(20));
        others[high].signal();
    });
    EXPECT_TRUE(own.signalAndWait(kInfinite, others.get(), count));
    setter.join();
    EXPECT_FALSE(failureLogExists());
}

// Counts on both sides of the 7-to-8 switch, up to 63 others, which with own makes 64 objects.
INSTANTIATE_TEST_SUITE_P(Counts, SignalCountTest, ::testing::Values(1, 2, 7, 8, 9, 20, 63));

TEST_F(SignalTest, TimeOutsReturnFalseAfterTheTimeAndWriteNothing) {
    Signal own;
    Signal other;
    EXPECT_FALSE(own.signalAndWait(0));
    EXPECT_FALSE(own.signalAndWait(0, &other, 1));
    // For 1 ms and 40 ms, each wait returns only after at least its time-out.
    for (const int32_t timeout : {1, 40}) {
        auto start = Clock::now();
        EXPECT_FALSE(own.signalAndWait(timeout));
        EXPECT_GE(Clock::now() - start, milliseconds(timeout));
        start = Clock::now();
        EXPECT_FALSE(own.signalAndWait(timeout, &other, 1));
        EXPECT_GE(Clock::now() - start, milliseconds(timeout));
    }
    // A count of 0 or an absent list means "own event only".
    ASSERT_TRUE(other.signal());
    EXPECT_FALSE(own.signalAndWait(0, &other, 0));
    EXPECT_FALSE(own.signalAndWait(0, nullptr, 3));
    // A negative count is treated like 0. The other event stays set through all three waits, which
    // the next line confirms.
    EXPECT_FALSE(own.signalAndWait(0, &other, -1));
    EXPECT_TRUE(other.signalAndWait(0));
    EXPECT_FALSE(failureLogExists());
}

TEST_F(SignalTest, WaitsTellATimeOutFromAFailureAndAFailedPausedWaitTakesItsTime) {
    Signal own;
    Signal other;
    EXPECT_EQ(own.signalAndWait(1), WaitResult::TimedOut);
    ASSERT_TRUE(other.signal());
    EXPECT_EQ(own.signalAndWait(kInfinite, &other, 1), WaitResult::Signalled);
    // A deadline that has already passed counts as a time-out, not as a failure.
    EXPECT_EQ(own.signalAndWait(Clock::now()), WaitResult::TimedOut);
    // A handle that reaches no event fails at once, even without a limit.
    EXPECT_EQ(Signal::signalAndWait(kNoEvent, kInfinite), WaitResult::Failed);
    // A refused name leaves the handle empty, so its wait fails at once as well.
    Signal refused(std::string(300, 'n'));
    EXPECT_EQ(refused.signalAndWait(kInfinite), WaitResult::Failed);

    // A loop around waitOrPause must not spin on a broken event: the failed wait sleeps.
    const auto start = Clock::now();
    // waitOrPause on a broken handle returns false only after the whole 40 ms.
    EXPECT_FALSE(Signal::waitOrPause(kNoEvent, 40));
    EXPECT_GE(Clock::now() - start, milliseconds(40));
    ASSERT_TRUE(own.signal());
    EXPECT_TRUE(Signal::waitOrPause(own.handle(), 0));
    // The first zero-time call consumed the set event, so the second one finds it unset.
    EXPECT_FALSE(Signal::waitOrPause(own.handle(), 0));
}

TEST_F(SignalTest, VeryLongTimeOutsEndWhenAnotherThreadSets) {
    // kInfinite, three hours, and INT32_MAX milliseconds. Each very long time-out must still end
    // as soon as the event is set, with or without a list.
    for (const int32_t timeout : {kInfinite, int32_t{3 * 3600 * 1000}, int32_t{INT32_MAX}}) {
        for (const bool withOther : {false, true}) {
            Signal own;
            Signal other;
            Signal& target = withOther ? other : own;
            // The wait runs on another thread. target is the event that this wait is watching.
            auto result = std::async(std::launch::async, [&] {
                return withOther ? own.signalAndWait(timeout, &other, 1)
                                 : own.signalAndWait(timeout);
            });
            std::this_thread::sleep_for(milliseconds(50));
            ASSERT_TRUE(target.signal());
            // 20 s is far beyond the 50 ms head start, so a wait that is still pending means the
            // set was lost.
            const bool ended =
                result.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
            if (!ended) {
                ADD_FAILURE() << "wait with time-out " << timeout << " did not wake";
                target.signal();  // don't leave the thread behind
            }
            EXPECT_TRUE(result.get());
        }
    }
}

TEST_F(SignalTest, EveryEventSetIsConsumedExactlyOnceUnderLoad) {
    // Two threads hand a token back and forth; a lost wake-up would stall a wait, a double
    // consumption would end the exchange early.
    constexpr int kRounds = 20000;
    Signal ping;
    Signal pong;
    Signal stop;
    std::atomic<int> answered{0};
    std::thread echo([&] {
        for (int i = 0; i < kRounds; ++i) {
            // stop is never set; it only sends echo's wait down the list path. A 10 s time-out
            // ends echo early, and the counts then fall short.
            if (!ping.signalAndWait(10000, &stop, 1)) {
                return;
            }
            answered.fetch_add(1);
            pong.signal();
        }
    });
    int received = 0;
    for (int i = 0; i < kRounds; ++i) {
        // Each round sets ping once and then waits for one pong, so neither event is ever set
        // twice before being consumed.
        ASSERT_TRUE(ping.signal());
        if (!pong.signalAndWait(10000)) {
            break;
        }
        ++received;
    }
    echo.join();
    EXPECT_EQ(received, kRounds);
    EXPECT_EQ(answered.load(), kRounds);
    // After the last round both events must be unset, with no set left over.
    EXPECT_FALSE(ping.signalAndWait(0));
    EXPECT_FALSE(pong.signalAndWait(0));
}

TEST_F(SignalTest, ManyWaitersShareOneEventOneSetAtATime) {
    constexpr int kWaiters = 4;
    constexpr int kSets = 2000;
    Signal shared;
    Signal done;
    std::atomic<bool> finished{false};
    std::atomic<int> consumed{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
        // Each waiter waits on its own event, which is never set, plus the shared one, so every
        // wake-up comes from the shared event.
        waiters.emplace_back([&] {
            Signal own;
            while (!finished.load()) {
                // The finished check keeps the wake-up sets made at shutdown out of the count.
                if (own.signalAndWait(5000, &shared, 1) && !finished.load()) {
                    consumed.fetch_add(1);
                    done.signal();
                }
            }
        });
    }
    int acknowledged = 0;
    for (int i = 0; i < kSets; ++i) {
        ASSERT_TRUE(shared.signal());
        // The next set comes only after one waiter has acknowledged, so exactly one of the four
        // waiters takes each set.
        if (!done.signalAndWait(10000)) {
            break;
        }
        ++acknowledged;
    }
    finished.store(true);
    // One set per waiter wakes each so it can see finished. A waiter woken by its 5 s time-out
    // sees it anyway.
    for (int i = 0; i < kWaiters; ++i) {
        shared.signal();
    }
    for (auto& waiter : waiters) {
        waiter.join();
    }
    EXPECT_EQ(acknowledged, kSets);
    EXPECT_EQ(consumed.load(), kSets);
}

// A foreign process that keeps a word at something other than 0 or 1 would make every wait
// on it fail: the word is set back to 0 instead, and the fault told by the next flush.
TEST_F(SignalTest, ASpoiltStateWordIsRepairedAndToldOnce) {
    std::vector<std::string> told;
    // Flushed messages go into told, so the test can see what the flush reported and how often.
    setLogHandler(
        [](const char* text, void* context) {
            static_cast<std::vector<std::string>*>(context)->emplace_back(text);
            return true;
        },
        &told);
    // 0, 1, 7 and 8 others cover the own-only wait and both list paths. The names carry the count,
    // so no round reuses an earlier round's objects.
    for (const int others : {0, 1, 7, 8}) {
        SCOPED_TRACE(others);
        Signal own("Own");
        auto list = namedSignals("C" + std::to_string(others) + "_", others);
        auto word = rawWord(others == 0 ? "Own"
                                        : "C" + std::to_string(others) + "_" +
                                              std::to_string(others - 1));
        // 2 is neither unset nor set.
        word.store(2);
        // Not a failure: the wait goes on, and times out as the event is unset.
        EXPECT_FALSE(own.signalAndWait(20, list.get(), others));
        // The wait has put the word back to 0.
        EXPECT_EQ(word.load(), 0u);
        ASSERT_TRUE(others == 0 ? own.signal() : list[others - 1].signal());
        EXPECT_TRUE(own.signalAndWait(0, list.get(), others));
    }
    // The waiting thread only counted the repairs; the flush tells them, once, with the count.
    EXPECT_TRUE(told.empty());
    EXPECT_FALSE(failureLogExists());
    // told fills only after this call: the four repairs, one per round, arrive as a single
    // message.
    setLogHandler(nullptr, nullptr);
    EXPECT_EQ(told, std::vector<std::string>{
                        "*** ERROR: an event's state word held a value other than 0 or 1 "
                        "(written by another program); it was set back to 0. (4 times)"});
}

TEST_F(SignalTest, InvalidListsFailWithTheirLine) {
    struct Case {
        int count;
        bool emptyOther;
        const char* line;
    };
    // Count 1 has one other event whose create failed, and count 10 has a failed last event among
    // ten. Count 64 has 64 valid others, which is one too many once own is added.
    for (const Case& c : {Case{1, true, "Signal1::signalAndWait: unknown error"},
                          Case{10, true, "Signal2::signalAndWait: unknown error"},
                          // More than the 64 objects one wait may name.
                          Case{64, false, "Signal2::signalAndWait: unknown error"}}) {
        removeFailureLog();
        Signal own;
        std::unique_ptr<Signal[]> others(new Signal[c.count]);
        if (c.emptyOther) {
            others[c.count - 1].create("bad/name");
        }
        // own is set, so any wait that got as far as the events would succeed. The false result
        // shows the list was rejected first.
        ASSERT_TRUE(own.signal());
        EXPECT_FALSE(own.signalAndWait(0, others.get(), c.count));
        EXPECT_EQ(failureLog(), std::string(c.line) + "\n") << c.count;
        EXPECT_TRUE(own.signalAndWait(0));  // the failed wait consumed nothing
    }
    Signal own;
    std::unique_ptr<Signal[]> others(new Signal[63]);
    // 63 others is still allowed, and the last one, which is set, is found.
    ASSERT_TRUE(others[62].signal());
    EXPECT_TRUE(own.signalAndWait(0, others.get(), 63));
}

// One failing wait: a list whose only other event could not be made.
bool failOneWait() {
    Signal own;
    Signal others[1];
    others[0].create("bad/name");
    return static_cast<bool>(own.signalAndWait(0, others, 1));
}

constexpr const char* kShortListLine = "Signal1::signalAndWait: unknown error";

TEST_F(SignalTest, FailuresAreOnlyCountedUntilAFlushWritesThem) {
    // Failures made on another thread are only counted there; nothing is written yet.
    std::thread cycle([] {
        for (int i = 0; i < 3; ++i) {
            EXPECT_FALSE(failOneWait());
        }
    });
    cycle.join();
    // No log exists yet, neither in the state directory nor beside it.
    EXPECT_FALSE(directory_.exists("state/zavo/Signal.txt"));
    EXPECT_FALSE(directory_.exists("Signal.txt"));

    // A state directory that cannot be made keeps the counts for the next flush.
    const std::string blocked = directory_.path() + "/blocked";
    // A regular file at this path makes it impossible to create the state directory beneath it.
    std::fclose(std::fopen(blocked.c_str(), "w"));
    setenv("XDG_STATE_HOME", blocked.c_str(), 1);
    flushFailures();
    setenv("XDG_STATE_HOME", (directory_.path() + "/state").c_str(), 1);
    // The three kept failures come out as one line with their count, once the state directory can
    // be made.
    EXPECT_EQ(failureLog(), std::string(kShortListLine) + " (3 times)\n");
    EXPECT_FALSE(directory_.exists("Signal.txt"));
    struct stat st {};
    ASSERT_EQ(stat((directory_.path() + "/state/zavo").c_str(), &st), 0);
    // The directory created for the log is private to the user.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(SignalTest, AFloodIsWrittenOnceASecondWithItsCountWithinTheSizeBound) {
    // Clears the last flush time, so the first flush below writes at once.
    resetSignalFailureFlushTime();
    // The flush times are passed in, so a start an hour ahead lets the test drive the
    // once-a-second rule itself.
    const auto start = Clock::now() + std::chrono::hours(1);
    for (int i = 0; i < 1000; ++i) {
        failOneWait();
    }
    flushSignalFailures(start);
    for (int i = 0; i < 5; ++i) {
        failOneWait();
    }
    // 999 ms after the first flush is too soon, so the five new failures stay counted only.
    flushSignalFailures(start + milliseconds(999));
    const std::string first = std::string(kShortListLine) + " (1000 times)\n";
    EXPECT_EQ(directory_.readFile("state/zavo/Signal.txt"), first);
    // At a full second the five pending failures are written.
    flushSignalFailures(start + milliseconds(1000));
    EXPECT_EQ(directory_.readFile("state/zavo/Signal.txt"),
              first + kShortListLine + " (5 times)\n");

    // Past the bound the file moves aside, replacing the older one; nothing else grows.
    constexpr uint64_t kBound = 100;
    setSignalFailureLogBound(kBound);
    const std::string line = std::string(kShortListLine) + "\n";
    // Nine flushes one second apart. Each second has a single failure, so each line carries no
    // count.
    for (int second = 2; second < 11; ++second) {
        failOneWait();
        flushSignalFailures(start + std::chrono::seconds(second));
    }
    setSignalFailureLogBound(1024 * 1024);
    // Two lines fit in the bound: the nine seconds' lines end as one in the new file and
    // two in the moved one.
    EXPECT_EQ(directory_.readFile("state/zavo/Signal.txt"), line);
    EXPECT_EQ(directory_.readFile("state/zavo/Signal.txt.1"), line + line);
    // Only one older file is kept.
    EXPECT_FALSE(directory_.exists("state/zavo/Signal.txt.2"));
}

TEST_F(SignalTest, ObjectsThatOthersCouldReachAreRefused) {
    // 0640 adds group read and 0606 adds other read and write. Each exposed object is refused by
    // createEvent and by a Signal, which then cannot set it.
    for (const mode_t mode : {mode_t{0640}, mode_t{0606}}) {
        const auto objectName = eventObjectName("Exposed");
        // Unlinking first lets O_EXCL succeed again on the second mode.
        shm_unlink(objectName->c_str());
        const int fd = shm_open(objectName->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(fchmod(fd, mode), 0);
        close(fd);
        EXPECT_EQ(Signal::createEvent("Exposed"), kNoEvent) << std::oct << mode;
        Signal refused("Exposed");
        EXPECT_FALSE(refused.signal());
    }
    if (geteuid() == 0) {
        const auto objectName = eventObjectName("Foreign");
        const int fd = shm_open(objectName->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE(fd, 0);
        // Root only: the object is given to uid 1, an owner other than the running user.
        ASSERT_EQ(fchown(fd, 1, static_cast<gid_t>(-1)), 0);
        close(fd);
        EXPECT_EQ(Signal::createEvent("Foreign"), kNoEvent);
    }
    // An object left at size 0 by a creator that died before sizing it is taken over.
    const auto objectName = eventObjectName("Unsized");
    const int fd = shm_open(objectName->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // The object was still at size 0 when opened, and the event works normally afterwards.
    Signal adopted("Unsized");
    EXPECT_TRUE(adopted.signal());
    EXPECT_TRUE(adopted.signalAndWait(0));
}

}  // namespace
}  // namespace zavo
