// What the log says of late clients, driven through a table of looks at times of the test's
// own: each look hands in what the cycle shows of slot 2 and expects the lines it logs.

#include "server/lateness_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zavo {
namespace {

using Lines = std::vector<std::string>;
using View = LatenessLog::SlotView;

// The slot every row drives; nameOf turns index 2 into "c2", which is why each expected line names
// c2.
constexpr int32_t kSlot = 2;
const std::string kLate = "Client c2 is late: the others no longer wait for it.";
const std::string kInTime = "Client c2 is in time again.";

// One look: its time in ms after the row's base, the view of slot 2 handed in, and exactly the
// lines that look must return, empty meaning silence.
struct Look {
    int atMs;
    View slot;
    Lines lines;
    bool forgetFirst = false;  // the slot's client has gone before this look
};

// A row runs its looks in order against a log of its own, so rows share no state.
struct Row {
    std::string what;
    std::vector<Look> looks;
};

// The view's values fill in order: attached, late now, episodes of lateness so far, missed and
// woken counts; here the counts stay zero, so only the lateness lines can come.
View late(uint32_t episodes) {
    return {true, true, episodes, 0, 0};
}
// Not late now; a count of episodes higher than the last look's shows lateness that came and went
// between looks, as in the second row, where 0 then 1 logs kLate.
View inTime(uint32_t episodes) {
    return {true, false, episodes, 0, 0};
}
// Only the miss counts move. In the fourth row the look at 1500 ms shows 3 missed and 250 woken;
// the latest look a second or more before it, at 0 ms, showed 100 woken, so the line says 3 of the
// last 150 cycles.
View counts(uint64_t missed, uint64_t woken, bool attached = true) {
    return {attached, false, 0, missed, woken};
}

TEST(LatenessLogTest, LinesOfEachLook) {
    const std::vector<Row> rows = {
        {"late: named once; in time again once it has kept time for a second",
         {{0, late(1), {kLate}},
          {100, late(1), {}},
          {200, inTime(1), {}},
          {1100, inTime(1), {}},
          {1200, inTime(1), {kInTime}},
          {5000, inTime(1), {}}}},
        {"late and in time again between two looks is named, and its second starts then",
         {{0, inTime(0), {}},
          {100, inTime(1), {kLate}},
          {1000, inTime(1), {}},
          {1100, inTime(1), {kInTime}}}},
        {"late again within the second: nothing in between, the second starts anew",
         {{0, late(1), {kLate}},
          {500, inTime(1), {}},
          {1000, late(2), {}},
          {1600, inTime(2), {}},
          {2500, inTime(2), {}},
          {2600, inTime(2), {kInTime}}}},
        {"misses: one line when they start (of the cycles since a second before), a summary "
         "5 s after the last",
         {{0, counts(0, 100), {}},
          {1000, counts(0, 200), {}},
          {1500, counts(3, 250), {"Client c2 was late for 3 of the last 150 cycles."}},
          {2000, counts(4, 300), {}},
          {4500, counts(6, 550), {}},
          {9400, counts(6, 1040), {}},
          {9500,
           counts(6, 1050),
           {"Client c2 is in time again: it was late for 6 of 950 cycles in 3 s."}},
          {20000, counts(6, 2000), {}}}},
        {"a spell of one miss is summed up as lasting a second",
         {{0, counts(0, 10), {}},
          {200, counts(1, 20), {"Client c2 was late for 1 of the last 20 cycles."}},
          {5200,
           counts(1, 500),
           {"Client c2 is in time again: it was late for 1 of 500 cycles in 1 s."}}}},
        {"counts that start anew (a new client) start a new spell",
         {{0, counts(0, 10), {}},
          {200, counts(5, 20), {"Client c2 was late for 5 of the last 20 cycles."}},
          {400, counts(0, 1), {}},
          {600, counts(2, 3), {"Client c2 was late for 2 of the last 3 cycles."}}}},
        {"a slot not attached: its misses are not followed",
         {{0, counts(0, 10, false), {}}, {200, counts(5, 20, false), {}}}},
        {"a client gone: nothing more is said of it, and its slot's next client is new",
         {{0, late(1), {kLate}},
          {100, inTime(1), {}, true},
          {5000, inTime(1), {}},
          {5100, {true, false, 1, 3, 20}, {"Client c2 was late for 3 of the last 20 cycles."}},
          {5200, {true, false, 1, 0, 0}, {}, true},
          {5300, {true, false, 1, 1, 2}, {"Client c2 was late for 1 of the last 2 cycles."}}}},
    };
    // Each look's time is this base plus its atMs, so the log's timing rests on the table alone.
    const auto base = LatenessLog::Clock::time_point(std::chrono::hours(1));
    const auto nameOf = [](int32_t index) { return "c" + std::to_string(index); };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        LatenessLog log;
        for (const Look& look : row.looks) {
            SCOPED_TRACE("look at " + std::to_string(look.atMs) + " ms");
            // Called before the look, with the episodes the view shows, so that the slot's next
            // client starts afresh; in the last row the 1 of 2 at 5300 ms is counted from the
            // zeros at 5200 ms.
            if (look.forgetFirst) log.forget(kSlot, look.slot.lateEpisodes);
            LatenessLog::SlotViews slots;
            slots[kSlot] = look.slot;
            // The return value is the whole list of lines that look logs, in order.
            EXPECT_EQ(log.look(slots, base + std::chrono::milliseconds(look.atMs), nameOf),
                      look.lines);
        }
    }
}

// Slot 0 both misses and is late; both slots' miss lines come first, by slot number, and slot 0's
// lateness line after them.
TEST(LatenessLogTest, MissesOfAllSlotsComeBeforeTheirLateness) {
    LatenessLog log;
    LatenessLog::SlotViews slots;
    const auto base = LatenessLog::Clock::time_point(std::chrono::hours(1));
    const auto nameOf = [](int32_t index) { return "c" + std::to_string(index); };
    // A first look with no slots says nothing.
    EXPECT_EQ(log.look(slots, base, nameOf), Lines{});
    slots[0] = {true, true, 1, 4, 10};
    slots[9] = {true, false, 0, 2, 10};
    EXPECT_EQ(log.look(slots, base + std::chrono::milliseconds(100), nameOf),
              (Lines{"Client c0 was late for 4 of the last 10 cycles.",
                     "Client c9 was late for 2 of the last 10 cycles.",
                     "Client c0 is late: the others no longer wait for it."}));
}

}  // namespace
}  // namespace zavo
