#include "bench/support/statistics.h"

#include <algorithm>
#include <cmath>

namespace zavo::bench {

double median(std::vector<double> values) {
    if (values.empty()) return 0;
    const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), middle, values.end());
    return *middle;
}

double percentile(const std::vector<double>& sorted, double p) {
    if (sorted.empty()) return 0;
    const double rank = std::ceil(p * static_cast<double>(sorted.size()));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return sorted[std::min(sorted.size() - 1, index)];
}

Figures figuresOf(std::vector<double> samples) {
    Figures f;
    f.count = samples.size();
    if (samples.empty()) return f;
    std::sort(samples.begin(), samples.end());
    f.min = samples.front();
    f.median = median(samples);
    f.p99 = percentile(samples, 0.99);
    f.max = samples.back();
    return f;
}

}  // namespace zavo::bench
