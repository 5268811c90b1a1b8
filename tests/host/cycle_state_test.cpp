// The cycle word's steps, as a table of (state, event) -> state.

#include "host/cycle_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace zavo {
namespace {

// Slot masks, bit i for slot i: tookReply(0, …) answers for kA and tookReply(3, …) for kB, while
// kC is only ever woken or awaited here and never answered.
constexpr uint32_t kA = 1u << 0;
constexpr uint32_t kB = 1u << 3;
constexpr uint32_t kC = 1u << 15;

// What a test looks at in a state.
struct View {
    uint32_t number;
    uint32_t awaited;
    uint32_t late;
    uint32_t waitedFor;
    bool handedOver;
    bool handingOver;
    bool collecting;
    int collectingSet;
    // Defaults to false, so rows that list eight values expect no notice under way.
    bool noticing = false;
};

// Copies every field a step can change into a plain value that gtest can compare and print on
// failure.
View viewOf(CycleState s) {
    return {s.number(),     s.awaited(),     s.late(),       s.waitedFor(),
            s.handedOver(), s.handingOver(), s.collecting(), s.collectingSet(),
            s.noticing()};
}

// collectingSet is compared only while a collection is under way, so rows may write 0 there when
// collecting is false, whatever set the state reports.
bool operator==(const View& a, const View& b) {
    return a.number == b.number && a.awaited == b.awaited && a.late == b.late &&
           a.waitedFor == b.waitedFor && a.handedOver == b.handedOver &&
           a.handingOver == b.handingOver && a.collecting == b.collecting &&
           (!a.collecting || a.collectingSet == b.collectingSet) && a.noticing == b.noticing;
}

std::ostream& operator<<(std::ostream& out, const View& v) {
    return out << "{cycle " << v.number << ", awaited " << v.awaited << ", late " << v.late
               << ", waited for " << v.waitedFor << ", handed over " << v.handedOver
               << ", handing over " << v.handingOver << ", collecting " << v.collecting << "/"
               << v.collectingSet << ", noticing " << v.noticing << "}";
}

// Always starts from a fresh CycleState, so the result is cycle 1, which collects into set 1 as
// the rows below expect.
CycleState began(uint32_t woken, uint32_t late = 0) { return CycleState().began(woken, late); }

using Event = std::function<std::optional<CycleState>(CycleState)>;

// An event returns nullopt when the step is refused; to is nullopt exactly then, otherwise it is
// the view the accepted step must reach.
struct Row {
    std::string what;
    CycleState from;
    Event event;
    std::optional<View> to;  // nothing: the step does not apply
};

TEST(CycleStateTest, StepsTable) {
    // ab has slots 0 and 3 awaited and waited for in cycle 1; abLateB marks slot 3 late so the
    // cycle can complete without it; onlyLate wakes only a late slot, which is then waited for
    // after all.
    const CycleState ab = began(kA | kB);                     // cycle 1, both waited for
    const CycleState abLateB = began(kA | kB, kB);            // b not waited for
    const CycleState onlyLate = began(kB, kB);                // everyone woken is late
    // tookA: slot 0 has answered, slot 3 is still awaited, and a collection into set 1 is under
    // way.
    const CycleState tookA = *ab.tookReply(0, 1);
    // handed: cycle 1 given up, its collection ended, then its hand-over begun, so handedOver and
    // handingOver are both set and no reply can be taken any more.
    const CycleState handed = *ab.gaveUp(1)->collectionEnded().handOverBegan(1);
    // A notice on top of that hand-over; it survives the next cycle's beginning and ends only with
    // handOverEnded.
    const CycleState noticing = handed.noticeBegan();
    const std::vector<Row> rows = {
        {"a cycle begins with its woken slots awaited", CycleState(),
         [](CycleState s) { return s.began(kA | kC, 0); },
         View{1, kA | kC, 0, kA | kC, false, false, false, 0}},
        {"late slots are woken and awaited, not waited for", CycleState(),
         [](CycleState s) { return s.began(kA | kB, kB | kC); },
         View{1, kA | kB, kB, kA, false, false, false, 0}},
        {"when everyone woken is late, they are waited for", CycleState(),
         [](CycleState s) { return s.began(kB, kB); },
         View{1, kB, kB, kB, false, false, false, 0}},
        {"a cycle that may not mix takes and hands over nothing", CycleState(),
         [](CycleState s) { return s.began(kA, 0, false); },
         View{1, 0, 0, 0, true, false, false, 0}},
        {"a reply taken starts a collection into the cycle's set", ab,
         [](CycleState s) { return s.tookReply(0, 1); },
         View{1, kB, 0, kB, false, false, true, 1}},
        {"the last reply completes the cycle", tookA.collectionEnded(),
         [](CycleState s) { return s.tookReply(3, 1); },
         View{1, 0, 0, 0, false, false, true, 1}},
        {"a reply for another cycle is not taken", ab,
         [](CycleState s) { return s.tookReply(0, 2); }, std::nullopt},
        {"a reply not awaited is not taken", tookA,
         [](CycleState s) { return s.tookReply(0, 1); }, std::nullopt},
        {"nothing is taken once the output has gone", handed,
         [](CycleState s) { return s.tookReply(3, 1); }, std::nullopt},
        {"the in-time replies complete a cycle without the late one", abLateB,
         [](CycleState s) { return s.tookReply(0, 1); },
         View{1, kB, kB, 0, false, false, true, 1}},
        {"a late reply taken in time is mixed and is late no more", abLateB,
         [](CycleState s) { return s.tookReply(3, 1); },
         View{1, kA, 0, kA, false, false, true, 1}},
        {"a late client alone completes its cycle", onlyLate,
         [](CycleState s) { return s.tookReply(3, 1); },
         View{1, 0, 0, 0, false, false, true, 1}},
        {"giving up drops what is still awaited", ab,
         [](CycleState s) { return s.gaveUp(1); }, View{1, 0, 0, 0, false, false, true, 1}},
        {"a cycle handed over is not given up", handed,
         [](CycleState s) { return s.gaveUp(1); }, std::nullopt},
        {"an earlier cycle is not given up", ab.began(kA, 0),
         [](CycleState s) { return s.gaveUp(1); }, std::nullopt},
        {"the hand-over begins once", ab,
         [](CycleState s) { return s.handOverBegan(1); },
         View{1, kA | kB, 0, kA | kB, true, true, false, 0}},
        {"a second hand-over of the same cycle does not begin", handed,
         [](CycleState s) { return s.handOverBegan(1); }, std::nullopt},
        {"no hand-over once the next cycle has begun", ab.began(kA, 0),
         [](CycleState s) { return s.handOverBegan(1); }, std::nullopt},
        {"the next cycle keeps a collection and a hand-over under way",
         *tookA.handOverBegan(1),
         [](CycleState s) { return s.began(kA, 0); },
         View{2, kA, 0, kA, false, true, true, 1}},
        {"the next cycle keeps a notice under way", noticing,
         [](CycleState s) { return s.began(kA, 0); },
         View{2, kA, 0, kA, false, true, false, 0, true}},
        {"the hand-over's end ends its notice", noticing,
         [](CycleState s) { return s.handOverEnded(); },
         View{1, 0, 0, 0, true, false, false, 0, false}},
        {"a forgone cycle awaits nothing and hands nothing over", ab,
         [](CycleState s) { return s.forgone(1); }, View{1, 0, 0, 0, true, false, false, 0}},
        {"a forgone cycle leaves the previous hand-over and collection under way",
         tookA.handOverBegan(1)->began(kA, 0),
         [](CycleState s) { return s.forgone(2); }, View{2, 0, 0, 0, true, true, true, 1}},
        {"a cycle handed over is not forgone", handed,
         [](CycleState s) { return s.forgone(1); }, std::nullopt},
        {"an earlier cycle is not forgone", ab.began(kA, 0),
         [](CycleState s) { return s.forgone(1); }, std::nullopt},
        {"nothing is taken for a forgone cycle", *ab.forgone(1),
         [](CycleState s) { return s.tookReply(0, 1); }, std::nullopt},
        {"quiesced: nothing awaited, nothing handed over any more", tookA,
         [](CycleState s) { return s.quiesced(); }, View{1, 0, 0, 0, true, false, false, 0}},
        {"after quiescing, a late reply cannot complete the old cycle", ab.quiesced(),
         [](CycleState s) { return s.tookReply(0, 1); }, std::nullopt},
    };
    // Each row applies its event to its own starting state; states are values, so one row cannot
    // disturb another.
    for (const Row& row : rows) {
        const std::optional<CycleState> next = row.event(row.from);
        // Stops at the first row whose acceptance differs, so *row.to is read only when both sides
        // hold a state.
        ASSERT_EQ(next.has_value(), row.to.has_value()) << row.what;
        if (next) {
            EXPECT_EQ(viewOf(*next), *row.to) << row.what;
        }
    }
}

TEST(CycleStateTest, ASetStillCollectedIntoTwoCyclesLateIsNotMixedAgain) {
    // Cycle 1 (set 1) has a collection under way; cycle 2 uses set 0 and may mix; cycle 3
    // would clear set 1 under the collection and must not.
    const CycleState collecting = *began(kA).tookReply(0, 1);
    // Cycle 1 is current with set 1 being collected into; the next cycle, 2, uses set 0 and may
    // mix.
    EXPECT_TRUE(collecting.nextMayMix());
    const CycleState second = collecting.began(kA, 0);
    // Now cycle 2 is current while set 1 is still collected into; cycle 3 would clear set 1 again,
    // so it may not mix until the collection ends.
    EXPECT_FALSE(second.nextMayMix());
    EXPECT_TRUE(second.collectionEnded().nextMayMix());
}

TEST(CycleStateTest, ACollectionHoldsItsSetUntilItsScopeEndsAndKeepsTheOtherThreadsSteps) {
    // The collecting thread takes cycle 1's reply (set 1) and mixes it; meanwhile the driver's
    // thread begins cycle 2 and the reply thread hands cycle 1 over.
    SharedCycle cycle;
    // began always yields a state, so it is wrapped to fit the optional-returning step that apply
    // takes.
    cycle.apply([](CycleState s) { return std::optional<CycleState>(s.began(kA | kB, 0)); });
    {
        // The reply must be taken before the Collection is made; the Collection then holds set 1
        // until the block ends.
        ASSERT_TRUE(cycle.apply([](CycleState s) { return s.tookReply(0, 1); }));
        const Collection collection(cycle);
        // These steps stand for the other threads acting while the collection is held; each must
        // be accepted with it under way.
        ASSERT_TRUE(cycle.apply([](CycleState s) { return s.gaveUp(1); }));
        ASSERT_TRUE(cycle.apply([](CycleState s) { return s.handOverBegan(1); }));
        // Cycle 2 begins with only kC woken; its result goes unchecked because beginning a cycle
        // is never refused.
        cycle.apply([](CycleState s) { return std::optional<CycleState>(s.began(kC, 0)); });
        // Still inside the block: set 1 is collected into, and cycle 3 would use it.
        EXPECT_FALSE(cycle.load().nextMayMix()) << "cycle 3 would take over the set being mixed";
    }
    // Ended with the scope: cycle 3 may mix, and the others' steps taken meanwhile stand.
    const CycleState after = cycle.load();
    EXPECT_TRUE(after.nextMayMix());
    EXPECT_FALSE(after.collecting());
    // Two began steps were applied, so the current cycle is 2, awaiting only kC; cycle 1's
    // hand-over is still under way because nothing ended it.
    EXPECT_EQ(after.number(), 2u);
    EXPECT_EQ(after.awaited(), kC);
    EXPECT_TRUE(after.handingOver());
}

}  // namespace
}  // namespace zavo
