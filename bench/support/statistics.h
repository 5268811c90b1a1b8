#pragma once
// The figures every benchmark reports of its samples, with one definition of each.

#include <cstddef>
#include <vector>

namespace zavo::bench {

// The middle value; of an even count, the upper of the two middle ones. 0 when empty.
double median(std::vector<double> values);

// The nearest-rank percentile of ascending `sorted`: its ceil(p n)-th smallest value, so
// that at least the share `p` of the samples lie at or below it. 0 when empty.
double percentile(const std::vector<double>& sorted, double p);

struct Figures {
    size_t count = 0;
    double min = 0;  // in the samples' unit (microseconds for times)
    double median = 0;
    double p99 = 0;
    double max = 0;
};

// All zero when there are no samples.
Figures figuresOf(std::vector<double> samples);

}  // namespace zavo::bench
