// The lateness's steps, as a table of (state, event) -> state, and what the shared form
// counts of them.

#include "host/lateness.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zavo {
namespace {

// Tests the Lateness value and its shared form. Lateness is stepped by value: missed(mask) returns
// a state where each slot whose bit is set has one more miss in a row, and turns late when its
// count reaches kLateAfterMisses. inTime(slot) returns a state with that slot's count and late bit
// cleared. Each table row applies its event to a starting state and compares three slots' counts
// and the late mask. SharedLateness also counts how often each slot turned late and keeps that
// count across clear().
constexpr uint32_t kA = 1u << 0;
// Bits 7 and 15 are the masks for slots 7 and 15, the slots viewOf reads; 1u << 16 lies past the
// last slot.
constexpr uint32_t kB = 1u << 7;
constexpr uint32_t kC = 1u << 15;

// Slot 0 (a), 7 (b) and 15 (c): misses in a row of each, and the late ones.
struct View {
    int a, b, c;
    uint32_t late;
    friend bool operator==(const View&, const View&) = default;
};

View viewOf(Lateness s) { return {s.missesInRow(0), s.missesInRow(7), s.missesInRow(15), s.late()}; }

std::ostream& operator<<(std::ostream& out, const View& v) {
    return out << "{misses a " << v.a << ", b " << v.b << ", c " << v.c << ", late " << v.late
               << "}";
}

// Zero times gives the default state, which the table treats as no misses anywhere.
Lateness missedTimes(uint32_t slots, int times) {
    Lateness s;
    for (int i = 0; i < times; ++i) s = s.missed(slots);
    return s;
}

struct Row {
    std::string what;
    Lateness from;
    std::function<Lateness(Lateness)> event;
    View to;
};

TEST(LatenessTest, StepsTable) {
    const Lateness lateA = missedTimes(kA, kLateAfterMisses);
    const Lateness allLate = missedTimes(kA | kB | kC, kLateAfterMisses);
    const std::vector<Row> rows = {
        {"a miss counts for each slot that missed", Lateness(),
         [](Lateness s) { return s.missed(kA | kC); }, View{1, 0, 1, 0}},
        {"misses short of the limit leave a slot waited for", missedTimes(kB, 1),
         [](Lateness s) { return s.missed(kB); }, View{0, 2, 0, 0}},
        {"the limit's miss makes a slot late", missedTimes(kB, kLateAfterMisses - 1),
         [](Lateness s) { return s.missed(kB); }, View{0, 3, 0, kB}},
        {"a late slot that misses again stays late", lateA,
         [](Lateness s) { return s.missed(kA); }, View{3, 0, 0, kA}},
        {"a miss of one slot leaves the others' counts", lateA,
         [](Lateness s) { return s.missed(kC); }, View{3, 0, 1, kA}},
        {"a reply in time makes a late slot waited for again", lateA,
         [](Lateness s) { return s.inTime(0); }, View{0, 0, 0, 0}},
        {"a reply in time starts a count short of the limit anew", missedTimes(kA | kB, 2),
         [](Lateness s) { return s.inTime(7); }, View{2, 0, 0, 0}},
        {"a reply in time of one late slot leaves the others late", allLate,
         [](Lateness s) { return s.inTime(7); }, View{3, 0, 3, kA | kC}},
        {"misses of slots beyond the sixteenth are no one's", Lateness(),
         [](Lateness s) { return s.missed(1u << 16); }, View{0, 0, 0, 0}},
    };
    // The expected counts assume kLateAfterMisses is 3: two misses of b and one more reach b = 3
    // and mark kB late.
    for (const Row& row : rows) EXPECT_EQ(viewOf(row.event(row.from)), row.to) << row.what;
}

TEST(LatenessTest, TheSharedFormCountsEachTimeASlotBecomesLate) {
    SharedLateness lateness;
    // Each slot turns late once, and the extra misses add no episode, so episodes(0) is 1.
    for (int i = 0; i < kLateAfterMisses + 2; ++i) lateness.countMisses(kA | kB);
    EXPECT_EQ(lateness.late(), kA | kB);
    EXPECT_EQ(lateness.episodes(0), 1u);
    lateness.markInTime(0);
    lateness.markInTime(15);  // nothing to change
    EXPECT_EQ(lateness.late(), kB);
    // Slot 0 was marked in time, so these misses make it late a second time, while slot 7, still
    // late, gains nothing.
    for (int i = 0; i < kLateAfterMisses; ++i) lateness.countMisses(kA);
    EXPECT_EQ(lateness.episodes(0), 2u);
    EXPECT_EQ(lateness.episodes(7), 1u);
    EXPECT_EQ(lateness.episodes(15), 0u);
    // A run's end forgets the counts, not the episodes.
    lateness.clear();
    EXPECT_EQ(lateness.late(), 0u);
    EXPECT_EQ(lateness.load().missesInRow(7), 0);
    EXPECT_EQ(lateness.episodes(0), 2u);
}

}  // namespace
}  // namespace zavo
