/*
 * Prints one verdict line per target; atMost picks the comparison, and a measured value equal to
 * the bound is ok either way.
 */
#include "bench/support/targets.h"

#include <cstdio>

namespace zavo::bench {

void printTargets(const std::vector<Target>& targets) {
    for (const Target& t : targets) {
        const bool ok = t.atMost ? t.measured <= t.bound : t.measured >= t.bound;
        std::printf("target %s %.3f %.3g %s\n", t.name.c_str(), t.measured, t.bound,
                    ok ? "ok" : "miss");
    }
}

}  // namespace zavo::bench
