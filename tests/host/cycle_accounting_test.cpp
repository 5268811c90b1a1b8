// The cycle's counts: who a hand-over went without, what a late reply and a lost hand-over
// count, processing times from the oldest unanswered wake, the rolling windows of the times,
// and the published record read whole while it is written.

#include "host/cycle_accounting.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "platform/object_names.h"
#include "platform/shared_record.h"
#include "protocol/cycle_stats.h"
#include "tests/support/test_namespace.h"

namespace zavo {
namespace {

constexpr int64_t kMs = 1'000'000;
constexpr uint32_t kA = 1u << 0;
constexpr uint32_t kB = 1u << 5;

CycleStats snapshotOf(const CycleAccounting& counts) {
    CycleStats stats{};
    counts.snapshot(stats);
    return stats;
}

TEST(CycleAccounting, HandOversCountWhoTheyWentWithout) {
    CycleAccounting counts;
    // Cycle 1 (set 1): both reply. Cycle 2 (set 0): B misses. Cycle 3 (set 1): never handed
    // over. Cycle 4 (set 0): could not mix at all.
    counts.cycleBegan(1, 100 * kMs, 100 * kMs + 10, kA | kB, true);
    counts.replyTaken(0, 1, 101 * kMs);
    counts.replyTaken(5, 1, 102 * kMs);
    counts.handedOver(1, 0, 103 * kMs);
    counts.cycleBegan(0, 105 * kMs, 105 * kMs, kA | kB, true);
    counts.replyTaken(0, 0, 106 * kMs);
    counts.handedOver(0, kB | (1u << 9), 109 * kMs);  // a slot it never woke does not count
    counts.cycleBegan(1, 110 * kMs, 110 * kMs, kA, true);
    counts.handOverLost(1, kA);
    counts.cycleBegan(0, 115 * kMs, 115 * kMs, kB, false);

    const CycleStats s = snapshotOf(counts);
    EXPECT_EQ(s.cycles, 4u);
    EXPECT_EQ(s.incompleteCycles, 3u);
    EXPECT_EQ(s.clients[0].cyclesWoken, 3u);
    EXPECT_EQ(s.clients[0].repliesMissed, 1u);  // the lost hand-over
    EXPECT_EQ(s.clients[5].cyclesWoken, 3u);
    EXPECT_EQ(s.clients[5].repliesMissed, 2u);  // cycle 2 and the one that could not mix
    EXPECT_EQ(s.clients[9].cyclesWoken, 0u);
    EXPECT_EQ(s.clients[9].repliesMissed, 0u);
    EXPECT_EQ(s.lastCycleWoken, kB);
    EXPECT_EQ(s.lastCycleMissing, kB);
    // Cycle times: 3 ms and 4 ms; the lost ones have none.
    EXPECT_EQ(s.lastCycleNs, 4 * kMs);
    EXPECT_EQ(s.maxCycleNs, 4 * kMs);
    EXPECT_EQ(s.meanCycleNs, 3500 * 1000);
}

// A cycle the server could not hand over in time is one without everybody's output, but it
// is missed only by whoever had not answered it.
TEST(CycleAccounting, ALostHandOverIsMissedByWhoDidNotAnswer) {
    CycleAccounting counts;
    counts.cycleBegan(1, 0, 10, kA | kB, true);
    counts.replyTaken(0, 1, 1 * kMs);
    counts.handOverLost(1, kB);
    const CycleStats s = snapshotOf(counts);
    EXPECT_EQ(s.incompleteCycles, 1u);
    EXPECT_EQ(s.clients[0].repliesMissed, 0u);
    EXPECT_EQ(s.clients[5].repliesMissed, 1u);
    EXPECT_EQ(s.lastCycleMissing, kA | kB);
}

TEST(CycleAccounting, ProcessingRunsFromTheOldestUnansweredWake) {
    CycleAccounting counts;
    // A client that sleeps through a wake answers 25 ms after the first one, late.
    counts.cycleBegan(1, 0, 1 * kMs, kA, true);
    counts.handedOver(1, kA, 5 * kMs);
    counts.cycleBegan(0, 10 * kMs, 11 * kMs, kA, true);
    counts.replyLate(0, 26 * kMs);
    // Then one in time: 2 ms from its wake.
    counts.cycleBegan(1, 30 * kMs, 31 * kMs, kA, true);
    counts.replyTaken(0, 1, 33 * kMs);
    counts.handedOver(1, 0, 34 * kMs);

    const CycleStatsClient c = snapshotOf(counts).clients[0];
    EXPECT_EQ(c.repliesLate, 1u);
    EXPECT_EQ(c.repliesMissed, 1u);
    EXPECT_EQ(c.lastProcessNs, 2 * kMs);
    EXPECT_EQ(c.maxProcessNs, 25 * kMs);
    EXPECT_EQ(c.lastReplyOffsetNs, 3 * kMs);

    // A new client in the slot starts from nothing, under a new serial.
    counts.clearSlot(0);
    const CycleStatsClient fresh = snapshotOf(counts).clients[0];
    EXPECT_NE(fresh.attachSerial, c.attachSerial);
    EXPECT_EQ(fresh.cyclesWoken + fresh.repliesLate + fresh.repliesMissed, 0u);
    EXPECT_EQ(fresh.maxProcessNs, 0);
}

TEST(CycleAccounting, TheDriversStampsTellItsLateSwitchesWithinARun) {
    CycleAccounting counts;
    const int64_t period = 5 * kMs;
    for (int64_t stamp : {100 * kMs, 105 * kMs, 110 * kMs, 117 * kMs, 126 * kMs, 131 * kMs})
        counts.switchStamped(stamp, period);  // 7 ms: in time; 9 ms: late
    counts.switchStamped(0, period);          // a driver without stamps says nothing
    EXPECT_EQ(snapshotOf(counts).driverLateCycles, 1u);
    counts.runStarts();  // a new run's first switch follows nothing
    counts.switchStamped(900 * kMs, period);
    EXPECT_EQ(snapshotOf(counts).driverLateCycles, 1u);
    counts.driverOverload();
    EXPECT_EQ(snapshotOf(counts).driverOverloads, 1u);
}

TEST(WindowedTime, MeanAndMaximumRollOverWithTheSecond) {
    WindowedTime t;
    t.add(2 * kMs, 1000 * kMs);
    t.add(8 * kMs, 1500 * kMs);
    EXPECT_EQ(t.mean(), 5 * kMs);  // the current window until a full one has passed
    EXPECT_EQ(t.maximum(), 8 * kMs);
    t.add(1 * kMs, 2100 * kMs);  // a new second: the last one's figures stand
    EXPECT_EQ(t.mean(), 5 * kMs);
    EXPECT_EQ(t.maximum(), 8 * kMs);
    EXPECT_EQ(t.last(), 1 * kMs);
    t.add(3 * kMs, 3200 * kMs);  // and another: the 8 ms is two windows old
    EXPECT_EQ(t.mean(), 1 * kMs);
    EXPECT_EQ(t.maximum(), 3 * kMs);
}

// The published record goes through an object of its own in /dev/shm, as between the
// server and its readers.
class CycleStatsRecord : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(writer_.create(kCycleStatsName, kCycleStatsSize));
        ASSERT_TRUE(reader_.open(kCycleStatsName));
    }
    std::string path() const { return test::shmFilePath(*sharedMemoryObjectName(kCycleStatsName)); }

    test::ScopedNamespace namespace_;
    SharedRecordFile writer_;
    SharedRecordFile reader_;
    uint32_t sequence_ = 0;
};

// A reader in another thread never sees a record half old and half new.
TEST_F(CycleStatsRecord, ReadersGetWholeRecordsWhileTheWriterWrites) {
    CycleStats value{};
    value.magic = kCycleStatsMagic;
    value.version = kCycleStatsVersion;
    value.size = sizeof(CycleStats);
    ASSERT_TRUE(writeCycleStats(writer_, value, sequence_));
    std::atomic<bool> done{false};
    std::atomic<uint64_t> reads{0};
    std::thread writer([&] {
        // Until the reader has read a hundred records too: a writer that ran through before
        // the reader began would show nothing.
        for (uint64_t n = 1; n <= 20000 || reads.load() < 100; ++n) {
            // Every field of a record carries the same number.
            value.cycles = value.incompleteCycles = n;
            value.lastCycleNs = value.updatedNs = static_cast<int64_t>(n);
            for (CycleStatsClient& c : value.clients) c.cyclesWoken = c.repliesMissed = n;
            writeCycleStats(writer_, value, sequence_);
        }
        done = true;
    });
    uint64_t torn = 0, last = 0;
    while (!done.load()) {
        CycleStats copy;
        if (!readCycleStats(reader_, copy)) continue;
        ++reads;
        bool whole = copy.incompleteCycles == copy.cycles &&
                     copy.lastCycleNs == static_cast<int64_t>(copy.cycles) &&
                     copy.updatedNs == static_cast<int64_t>(copy.cycles);
        for (const CycleStatsClient& c : copy.clients)
            whole = whole && c.cyclesWoken == copy.cycles && c.repliesMissed == copy.cycles;
        torn += !whole;
        EXPECT_GE(copy.cycles, last) << "records come in order";
        last = copy.cycles;
    }
    writer.join();
    EXPECT_GT(reads, 0u);
    EXPECT_EQ(torn, 0u);
}

TEST_F(CycleStatsRecord, ARecordOfAnotherVersionIsNotRead) {
    CycleStats copy;
    EXPECT_FALSE(readCycleStats(reader_, copy)) << "never set up";
    CycleStats value{};
    value.magic = kCycleStatsMagic;
    value.version = kCycleStatsVersion + 1;
    value.size = sizeof(CycleStats);
    ASSERT_TRUE(writeCycleStats(writer_, value, sequence_));
    EXPECT_FALSE(readCycleStats(reader_, copy));
}

// Another process of the user may cut the object short or put another under its name: the
// reader finds no record, and neither side faults; the writer's next record is read again.
TEST_F(CycleStatsRecord, ATruncatedOrReplacedObjectIsNotReadAndTheWriterWritesOn) {
    CycleStats value{};
    value.magic = kCycleStatsMagic;
    value.version = kCycleStatsVersion;
    value.size = sizeof(CycleStats);
    value.cycles = 7;
    ASSERT_TRUE(writeCycleStats(writer_, value, sequence_));
    CycleStats copy;
    ASSERT_TRUE(readCycleStats(reader_, copy));

    for (const off_t size : {off_t{0}, off_t{13}, off_t{sizeof(CycleStats) - 1}}) {
        SCOPED_TRACE(size);
        ASSERT_EQ(::truncate(path().c_str(), size), 0);
        EXPECT_FALSE(readCycleStats(reader_, copy));
        value.cycles += 1;
        ASSERT_TRUE(writeCycleStats(writer_, value, sequence_));
        ASSERT_TRUE(readCycleStats(reader_, copy));
        EXPECT_EQ(copy.cycles, value.cycles);
    }

    // Replaced: the name now holds an empty object; the writer keeps writing its own.
    ASSERT_EQ(::unlink(path().c_str()), 0);
    SharedRecordFile planted;
    ASSERT_TRUE(planted.create(kCycleStatsName, 0));
    SharedRecordFile fresh;
    ASSERT_TRUE(fresh.open(kCycleStatsName));
    EXPECT_FALSE(readCycleStats(fresh, copy));
    EXPECT_TRUE(writeCycleStats(writer_, value, sequence_));
    EXPECT_TRUE(readCycleStats(reader_, copy)) << "a reader of the old object still reads it";
}

}  // namespace
}  // namespace zavo
