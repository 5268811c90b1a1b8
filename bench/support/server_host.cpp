/*
 * Hosts the benchmark's server in its own process. The constructor registers the simulator and
 * both bench driver classes in the scene, points the shared bench probe at the simulator for the
 * stopwatch class to wrap, takes the server role and only then creates the server on the named
 * class. waitDriverClosed polls until the server's driver unloads. probeSamples reads the probe's
 * cycle-time rings without a lock.
 */
#include "bench/support/server_host.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench/bench_driver.h"
#include "bench/support/timing.h"

namespace zavo::bench {

ServerHost::ServerHost(const char* driver) : scene_("bench") {
    scene_.registerSimulator();
    scene_.registerDriver("ZAVO Bench Manual", kManualDriverClassText, ZAVO_BENCH_DRIVER_LIBRARY);
    scene_.registerDriver("ZAVO Bench Stopwatch", kStopwatchDriverClassText,
                          ZAVO_BENCH_DRIVER_LIBRARY);
    BenchProbe* probe = zavoBenchProbe();
    std::snprintf(probe->wrappedLibrary, sizeof probe->wrappedLibrary, "%s",
                  test::simulatorLibrary());
    probe->wrappedClass = test::kSimulatorClassId;
    scene_.takeServerRole();
    server_ = std::make_unique<ZavoServer>(driver, 0);
}

ServerHost::~ServerHost() {
    server_.reset();
}

bool ServerHost::waitDriverClosed(int timeoutMs) {
    // The timeout in ms becomes a ns deadline: 200 ms adds 200000000 to the current monotonic
    // time.
    const int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1000000;
    while (server_->driver().loaded()) {
        if (monotonicNs() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::vector<double> probeSamples(uint64_t from, uint64_t to, bool fromDeadline) {
    BenchProbe* probe = zavoBenchProbe();
    std::vector<double> out;
    // Only the newest kRing entries survive in the ring, so a wider span is cut to them: from 0 to
    // 3*kRing reads from 2*kRing on.
    if (to - from > BenchProbe::kRing) from = to - BenchProbe::kRing;
    for (uint64_t i = from; i < to; ++i) {
        const int64_t* ring = fromDeadline ? probe->fromDeadline : probe->fromCall;
        // Each entry is loaded through atomic_ref, since the driver may be writing it at the same
        // time; a value may be from a newer lap.
        const int64_t ns =
            std::atomic_ref<int64_t>(const_cast<int64_t&>(ring[i % BenchProbe::kRing]))
                .load(std::memory_order_relaxed);
        out.push_back(static_cast<double>(ns) / 1000.0);
    }
    return out;
}

}  // namespace zavo::bench
