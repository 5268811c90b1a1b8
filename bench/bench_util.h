#pragma once
// Small helpers shared by the benchmark programs: timing, percentiles and the closing
// "target" lines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace zavo::bench {

inline double nowMicros() {
    using namespace std::chrono;
    return duration<double, std::micro>(steady_clock::now().time_since_epoch()).count();
}

inline double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0.0;
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, static_cast<size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

struct Target {
    std::string name;
    double measured;
    double bound;
    bool atMost;  // true: measured must not exceed bound; false: must reach it
};

// Prints one line per target, last in the output: "target <name> <measured> <bound> ok|miss".
inline void printTargets(const std::vector<Target>& targets) {
    for (const Target& t : targets) {
        const bool ok = t.atMost ? t.measured <= t.bound : t.measured >= t.bound;
        std::printf("target %s %.3f %.3g %s\n", t.name.c_str(), t.measured, t.bound,
                    ok ? "ok" : "miss");
    }
}

// Keeps the optimiser from dropping a computation whose result is otherwise unused.
template <class T>
inline void keep(const T& value) {
    asm volatile("" : : "g"(&value) : "memory");
}

}  // namespace zavo::bench
