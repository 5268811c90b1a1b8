/*
 * Drives the server through ServerHost with a simulated device and a ClientFleet, measuring one
 * stretch per run into a Series. The constructor fixes the simulator's settings and names the ring
 * file after the process id. run waits for the previous driver to close, sets the buffer size, and
 * recreates and maps the ring file. measure starts the clients and reads the probe, the
 * simulator's statistics, the rings and processor times around a timed sleep. It then turns the
 * probe's cycle starts into spans with cycleSpans.
 */
#include "bench/support/ours_on_simulator.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "bench/bench_driver.h"
#include "bench/support/accounting.h"
#include "bench/support/client_fleet.h"
#include "bench/support/client_rings.h"
#include "bench/support/timing.h"
#include "tests/support/statistics_file.h"

namespace zavo::bench {

OursOnSimulator::OursOnSimulator(ServerHost& host) : host_(host) {
    host_.setSimulator("sampleRate", "48000");
    host_.setSimulator("input", "sine");
    host_.setSimulator("outputReady", "1");
    host_.setSimulator("realtimePriority", "70");
    host_.setSimulator("stats", statsPath());
    ringFile_ = "/dev/shm/zavo-bench-clients-" + std::to_string(getpid());
}

OursOnSimulator::~OursOnSimulator() {
    unlink(ringFile_.c_str());
}

std::string OursOnSimulator::statsPath() const {
    return (host_.root() / "simulator-stats.txt").string();
}

int64_t OursOnSimulator::statistic(const std::string& name) const {
    return test::readStatistic(statsPath(), name);
}

bool OursOnSimulator::run(int frames, int clients, double seconds, Series& series,
                          const std::function<void()>& during,
                          const std::vector<std::string>& jackClient) {
    // The buffer size is changed and the statistics file removed only after the previous run's
    // driver has closed.
    host_.waitDriverClosed(10000);
    host_.setSimulator("bufferSize", std::to_string(frames));
    // With no statistics file, statistic gives -1 until the simulator writes a new one.
    std::filesystem::remove(statsPath());
    if (!freshFile(ringFile_, sizeof(ClientRings))) return fail("cannot create " + ringFile_);
    auto* rings = mapFile<ClientRings>(ringFile_);
    if (rings == nullptr) return fail("cannot map " + ringFile_);
    const bool ok = measure(clients, seconds, *rings, series, during, jackClient);
    munmap(rings, sizeof(ClientRings));
    return ok;
}

bool OursOnSimulator::fail(const std::string& text) {
    std::fprintf(stderr, "ours: %s\n", text.c_str());
    return false;
}

bool OursOnSimulator::measure(int clients, double seconds, ClientRings& rings, Series& series,
                              const std::function<void()>& during,
                              const std::vector<std::string>& jackClient) {
    ClientFleet fleet;
    if (!fleet.start(clients, ringFile_, 2, jackClient)) return fail(fleet.error());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    BenchProbe* probe = zavoBenchProbe();
    const std::vector<pid_t> clientPids = fleet.pids();
    std::vector<uint64_t> from(static_cast<size_t>(clients)), to(from.size());
    // The simulator's counts cover its object's life: the stretch adds their growth.
    auto count = [&](const char* key) { return std::max<int64_t>(0, statistic(key)); };
    const int64_t late0 = count("late"), overran0 = count("overran");
    const uint64_t written0 = probe->written.load(), switches0 = probe->switches.load();
    for (int i = 0; i < clients; ++i) from[i] = rings.clients[i].written.load();
    const int64_t server0 = processCpuNs(getpid()), clients0 = cpuOf(clientPids);
    const int64_t t0 = monotonicNs();
    const int64_t end = t0 + static_cast<int64_t>(seconds * 1e9);
    if (during) {
        // during runs at half the stretch but no later than 2 s in. With seconds=10 it runs at 2
        // s; with seconds=3, at 1.5 s.
        sleepUntilNs(t0 + static_cast<int64_t>(std::min(seconds / 2, 2.0) * 1e9));
        during();
    }
    sleepUntilNs(end);
    const int64_t server1 = processCpuNs(getpid()), clients1 = cpuOf(clientPids);
    const int64_t t1 = monotonicNs();
    const uint64_t written1 = probe->written.load(), switches1 = probe->switches.load();
    for (int i = 0; i < clients; ++i) to[i] = rings.clients[i].written.load();
    fleet.stop();
    host_.waitDriverClosed(10000);  // the simulator writes its statistics when stopped
    // Read only after the driver has closed, because the counts are written on stopping.
    const int64_t late1 = count("late"), overran1 = count("overran");

    std::vector<int64_t> starts;
    // Starts at whichever is later: the first switch of the stretch or the oldest slot still in
    // the ring. With a ring of 8 and switches going from 3 to 20, slots 12 to 19 are read.
    for (uint64_t k =
             std::max(switches0, switches1 > BenchProbe::kRing ? switches1 - BenchProbe::kRing : 0);
         k < switches1; ++k)
        starts.push_back(std::atomic_ref<int64_t>(probe->starts[k % BenchProbe::kRing]).load());
    series.missed += cycleSpans(starts, rings, from, to, clients, series.samples);
    const auto full = probeSamples(written0, written1, false);
    series.fullSamples.insert(series.fullSamples.end(), full.begin(), full.end());
    series.cpuNs += static_cast<double>(server1 - server0 + clients1 - clients0);
    series.serverCpuNs += static_cast<double>(server1 - server0);
    // Avoids an unsigned underflow when no switch was seen.
    series.cycles += starts.size() > 0 ? starts.size() - 1 : 0;
    // Clamped so a count that shrank cannot wrap around as unsigned.
    series.late += static_cast<uint64_t>(std::max<int64_t>(0, late1 - late0));
    series.overran += static_cast<uint64_t>(std::max<int64_t>(0, overran1 - overran0));
    series.seconds += static_cast<double>(t1 - t0) / 1e9;
    return true;
}

}  // namespace zavo::bench
