#pragma once
// The one way the project takes a percentile and a median of samples: the nearest rank. The
// percentile `share` of n values is the ceil(share n)-th smallest, so that at least that
// share of the values lie at or below it; the median is the percentile 0.5, of an even
// count the lower of the two middle values.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <vector>

namespace zavo {

// Where the percentile `share` lies among `count` values in ascending order (0 when none).
inline size_t nearestRankIndex(size_t count, double share) {
    const double rank = std::ceil(share * static_cast<double>(count));
    const size_t index = rank < 1 ? 0 : static_cast<size_t>(rank) - 1;
    return count == 0 ? 0 : std::min(count - 1, index);
}

// The percentile `share` of [first, last), which it reorders; a value-initialised value when
// the range is empty.
template <typename Iterator>
auto percentileInPlace(Iterator first, Iterator last, double share) {
    using Value = typename std::iterator_traits<Iterator>::value_type;
    const auto count = static_cast<size_t>(std::distance(first, last));
    if (count == 0) return Value{};
    const Iterator at = first + static_cast<std::ptrdiff_t>(nearestRankIndex(count, share));
    std::nth_element(first, at, last);
    return *at;
}

template <typename T>
T percentile(std::vector<T> values, double share) {
    return percentileInPlace(values.begin(), values.end(), share);
}

template <typename T>
T median(std::vector<T> values) {
    return percentile(std::move(values), 0.5);
}

}  // namespace zavo
