/*
 * Sorts a copy of the samples and reads count, extremes, median and 99th percentile from it by the
 * nearest-rank index.
 */
#include "bench/support/statistics.h"

#include <algorithm>
#include <cmath>

namespace zavo::bench {

Figures figuresOf(std::vector<double> samples) {
    Figures f;
    f.count = samples.size();
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    f.min = samples.front();
    f.median = samples[nearestRankIndex(samples.size(), 0.5)];
    f.p99 = samples[nearestRankIndex(samples.size(), 0.99)];
    f.max = samples.back();
    return f;
}

}  // namespace zavo::bench
