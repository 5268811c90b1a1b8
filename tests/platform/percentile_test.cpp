// The one percentile of the project, by the nearest rank.

#include "platform/percentile.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

namespace zavo {
namespace {

TEST(Percentile, IsTheNearestRank) {
    std::vector<int> hundred(100);
    std::iota(hundred.begin(), hundred.end(), 1);  // 1 .. 100, shuffled below
    std::reverse(hundred.begin() + 10, hundred.end());
    const struct {
        std::vector<int> values;
        double share;
        int expected;
    } rows[] = {
        {hundred, 0.99, 99},  // 99 of the 100 lie at or below it
        {hundred, 1.0, 100},
        {hundred, 0.0, 1},
        {hundred, 0.5, 50},  // of an even count, the lower middle
        {{7, 3, 5}, 0.5, 5},
        {{4}, 0.99, 4},
        {{}, 0.5, 0},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(percentile(row.values, row.share), row.expected)
            << row.values.size() << " values, share " << row.share;
    }
    EXPECT_EQ(median(std::vector<long>{40, 10, 30, 20}), 20);
}

}  // namespace
}  // namespace zavo
