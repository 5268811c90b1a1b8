// Where a cycle's deadline lies: the period less the measured hand-over and the margin for a
// late wake-up, as the measurements come.

#include "host/cycle_deadline.h"

#include <gtest/gtest.h>

namespace zavo {
namespace {

constexpr int64_t kUs = 1000;
// 64 frames at 48 kHz.
constexpr int64_t kPeriod = 1'333'333;

TEST(CycleDeadline, ThePeriodLessTheHandOverAndTheLeastMargin) {
    CycleDeadline d;
    d.setPeriod(kPeriod);
    EXPECT_EQ(d.budgetNs(), kPeriod - kMinWakeMarginNs);
    for (int i = 0; i < 200; ++i) d.handedOver(8 * kUs);
    EXPECT_NEAR(d.handOverNs(), 8 * kUs, 16);
    EXPECT_NEAR(d.budgetNs(), kPeriod - 8 * kUs - kMinWakeMarginNs, 16);
    // One hand-over the machine held up for 5 ms moves the mean by a quarter period over
    // sixteen at most, and it comes back.
    d.handedOver(5'000 * kUs);
    EXPECT_LE(d.handOverNs(), 8 * kUs + kPeriod / 4 / 16 + 16);
    for (int i = 0; i < 200; ++i) d.handedOver(8 * kUs);
    EXPECT_NEAR(d.handOverNs(), 8 * kUs, 16);
}

TEST(CycleDeadline, ALateWakeWidensTheMarginUpToAnEighthOfThePeriodAndFades) {
    CycleDeadline d;
    d.setPeriod(kPeriod);
    d.wokeLate(-5 * kUs);  // early: nothing
    EXPECT_EQ(d.marginNs(), kMinWakeMarginNs);
    d.wokeLate(60 * kUs);
    EXPECT_EQ(d.marginNs(), kMinWakeMarginNs + 60 * kUs);
    d.wokeLate(30 * kUs);  // the worst stands
    EXPECT_EQ(d.marginNs(), kMinWakeMarginNs + 60 * kUs);
    d.wokeLate(20'000 * kUs);
    EXPECT_EQ(d.marginNs(), kPeriod / 8);
    // Faded over a few memory spans of cycles, to a twentieth of the quarter period that
    // the latest wake counted for.
    for (int64_t t = 0; t < 5 * kWakeMemoryNs; t += kPeriod) d.cycleBegan();
    EXPECT_LT(d.marginNs(), kMinWakeMarginNs + kPeriod / 4 / 20);
}

TEST(CycleDeadline, AClientKeepsFiveEighthsOfThePeriodWhateverTheMachineDoes) {
    CycleDeadline d;
    d.setPeriod(kPeriod);
    for (int i = 0; i < 500; ++i) d.handedOver(kPeriod);
    d.wokeLate(kPeriod);
    EXPECT_GE(d.budgetNs(), kPeriod * 5 / 8);
}

}  // namespace
}  // namespace zavo
