#pragma once
// The figures every benchmark reports of its samples. Medians and percentiles are the
// project's one kind (platform/percentile.h).

#include <cstddef>
#include <vector>

#include "platform/percentile.h"

namespace zavo::bench {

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
