#pragma once
// The lines every benchmark program ends with, one per speed target:
// "target <name> <measured> <bound> ok|miss".

#include <string>
#include <vector>

namespace zavo::bench {

struct Target {
    std::string name;
    double measured;
    double bound;
    bool atMost;  // true: measured must not exceed bound; false: must reach it
};

// Prints one line per target; last in the output.
void printTargets(const std::vector<Target>& targets);

}  // namespace zavo::bench
