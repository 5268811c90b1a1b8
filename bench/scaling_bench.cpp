// How the cycle's time grows with channels and clients, beside what the machine needs at the
// least for the same work: the raw futex fan-out to as many processes (the wake-ups) plus
// copying the samples the cycle must move (the conversions, the clients' copies, the mix).
//
// As in cycle_bench, the server runs in this process on the benchmark driver's clock-less
// class, a clock thread (SCHED_FIFO 70) makes every buffer switch at the real period, and the
// driver times each cycle from the switch call to the output-ready notice (reply thread) or
// to the switch's return (switch waits). Every client process takes all C driver inputs and
// outputs and copies its inputs to its outputs. Batches of cycles and of raw fan-out rounds
// alternate at the same period.
//
// The samples a cycle must move at the least, each a read and a write: the input conversion
// (C x frames), every client's copy of its inputs to its outputs (N x C x frames), the mix of
// those outputs into the sums and the sums out to the driver (N x C x frames and C x frames):
// as much as a memcpy of (2N + 2) x C x frames floats, timed on one processor.
//
//   scaling_bench [--seconds S] [--frames 64,256] [--channels 2,8,32,128]
//                 [--clients 1,2,4,8,16] [--mode reply|waiting] [--keeper off|on|auto]
//                 [--data FILE]
//   (S: measuring time of each point, shared by both sides; default 1.5. FILE: one line per
//   point for the plot, bench/plot-scaling.gp.)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_driver.h"
#include "bench/support/command_line.h"
#include "bench/support/client_fleet.h"
#include "bench/support/cycle_costs.h"
#include "bench/support/raw_fanout.h"
#include "bench/support/server_host.h"
#include "bench/support/statistics.h"
#include "bench/support/targets.h"
#include "bench/support/timing.h"

using namespace zavo;
using namespace zavo::bench;

namespace {

struct Options {
    double seconds = 1.5;
    std::vector<int> frames = {64, 256};
    std::vector<int> channels = {2, 8, 32, 128};
    std::vector<int> clients = {1, 2, 4, 8, 16};
    bool replyThread = true;
    std::string keeper = "off";
    std::string data;
    int batch = 100;
};

struct Point {
    Figures ours, raw;
    double memcpyUs = 0;
    double serverCpuUs = 0;  // per cycle, this process (server and clock thread)
    double clientsCpuUs = 0;  // per cycle, all clients
    double heldUs = 0;       // median time the switch held the driver's thread
};

// The median time of copying `bytes` from one buffer to another, both already in use, as
// the cycle's samples are.
double memcpyMicros(size_t bytes) {
    std::vector<char> from(bytes, 1), to(bytes, 0);
    std::vector<double> times;
    for (int round = 0; round < 201; ++round) {
        const int64_t start = monotonicNs();
        std::memcpy(to.data(), from.data(), bytes);
        keep(to);
        times.push_back(static_cast<double>(monotonicNs() - start) / 1000.0);
        from[static_cast<size_t>(round) % bytes] ^= 1;
    }
    return median(times);
}

// The machine's copying speed out of the caches, bytes per microsecond.
double bulkCopyBytesPerMicro() {
    constexpr size_t kBytes = size_t{64} << 20;
    std::vector<char> from(kBytes, 1), to(kBytes, 0);
    double best = 0;
    for (int round = 0; round < 5; ++round) {
        const int64_t start = monotonicNs();
        std::memcpy(to.data(), from.data(), kBytes);
        keep(to);
        best = std::max(best, static_cast<double>(kBytes) * 1000.0 /
                                  static_cast<double>(monotonicNs() - start));
    }
    return best;
}

Point measure(ServerHost& host, const Options& options, int frames, int channels, int clients) {
    BenchProbe* probe = zavoBenchProbe();
    host.waitDriverClosed(10000);
    probe->frames = frames;
    probe->channels = channels;
    probe->takesNotices = options.replyThread ? 1 : 0;

    ClientFleet fleet;
    if (!fleet.start(clients, {}, channels)) {
        std::fprintf(stderr, "scaling_bench: %s\n", fleet.error().c_str());
        std::exit(1);
    }
    const std::vector<pid_t> pids = fleet.pids();
    RawFanout raw(clients);
    // Written through once after the fork (copy-on-write), as in cycle_bench.
    for (int64_t* ring : {probe->fromCall, probe->fromDeadline, probe->starts, probe->held})
        std::fill_n(ring, BenchProbe::kRing, int64_t{0});
    const int64_t period = static_cast<int64_t>(frames) * 1000000000 / 48000;
    const auto expected =
        static_cast<size_t>(options.seconds * 1.2e9 / static_cast<double>(period)) +
        static_cast<size_t>(4 * options.batch);
    std::vector<double> ours, rawTimes, held;
    ours.reserve(expected);
    rawTimes.reserve(expected);
    held.reserve(expected);
    CycleCosts costs;
    uint64_t counted = 0;

    std::thread clock([&] {
        realtimeThread(70);
        int64_t deadline = monotonicNs();
        int index = 0;
        auto oursBatch = [&](bool keepIt) {
            const CycleCosts start = cycleCostsNow(StretchEdge::Start, pids);
            const uint64_t before = probe->written.load();
            const uint64_t firstSwitch = probe->switches.load();
            uint64_t made = 0;
            for (int k = 0; k < options.batch; ++k) {
                deadline += period;
                sleepUntilNs(deadline);
                made += zavoBenchCycle(index) ? 1 : 0;
                index ^= 1;
            }
            deadline += period;
            sleepUntilNs(deadline);
            const uint64_t after = probe->written.load();
            const uint64_t lastSwitch = probe->switches.load();
            const CycleCosts end = cycleCostsNow(StretchEdge::End, pids);
            if (keepIt) {
                costs += end - start;
                counted += made;
                const std::vector<double> got = probeSamples(before, after, false);
                ours.insert(ours.end(), got.begin(), got.end());
                for (uint64_t n = firstSwitch; n < lastSwitch; ++n)
                    held.push_back(
                        static_cast<double>(
                            std::atomic_ref<int64_t>(probe->held[n % BenchProbe::kRing]).load()) /
                        1000.0);
            }
            deadline = std::max(deadline, monotonicNs());
        };
        auto rawBatch = [&](bool keepIt) {
            for (int k = 0; k < options.batch; ++k) {
                deadline += period;
                sleepUntilNs(deadline);
                const int64_t ns = raw.round();
                if (keepIt) rawTimes.push_back(static_cast<double>(ns) / 1000.0);
            }
        };
        oursBatch(false);
        rawBatch(false);
        const int64_t end = monotonicNs() + static_cast<int64_t>(options.seconds * 1e9);
        for (int round = 0; monotonicNs() < end; ++round) {
            if (round % 2 == 0) {
                oursBatch(true);
                rawBatch(true);
            } else {
                rawBatch(true);
                oursBatch(true);
            }
        }
    });
    clock.join();
    Point point;
    point.ours = figuresOf(ours);
    point.raw = figuresOf(rawTimes);
    point.heldUs = figuresOf(held).median;
    const auto perCycleUs = [&](int64_t ns) {
        return counted == 0 ? 0.0 : static_cast<double>(ns) / static_cast<double>(counted) / 1000.0;
    };
    point.serverCpuUs = perCycleUs(costs.serverCpuNs);
    point.clientsCpuUs = perCycleUs(costs.clientsCpuNs);
    point.memcpyUs = memcpyMicros(static_cast<size_t>(2 * clients + 2) *
                                  static_cast<size_t>(channels) * static_cast<size_t>(frames) *
                                  sizeof(float));
    return point;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const std::string value = argv[i + 1];
        if (arg == "--seconds")
            options.seconds = std::atof(value.c_str());
        else if (arg == "--frames")
            options.frames = parseList(value);
        else if (arg == "--channels")
            options.channels = parseList(value);
        else if (arg == "--clients")
            options.clients = parseList(value);
        else if (arg == "--mode" && (value == "reply" || value == "waiting"))
            options.replyThread = value == "reply";
        else if (arg == "--keeper" && keeperModeNamed(value))
            options.keeper = value;
        else if (arg == "--data")
            options.data = value;
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--frames 64,256] [--channels 2,8,32,128] "
                         "[--clients 1,2,4,8,16] [--mode reply|waiting] [--keeper off|on|auto] "
                         "[--data FILE]\n",
                         argv[0]);
            return 2;
        }
    }
    if (argc % 2 == 0) {
        std::fprintf(stderr, "%s: %s needs a value\n", argv[0], argv[argc - 1]);
        return 2;
    }

    ServerHost host("ZAVO Bench Manual");
    const KeeperMode keeper = *keeperModeNamed(options.keeper);
    host.server().runSupport().setKeeperMode(keeper);
    std::FILE* data = options.data.empty() ? nullptr : std::fopen(options.data.c_str(), "w");
    if (!options.data.empty() && data == nullptr) {
        std::fprintf(stderr, "%s: cannot write %s\n", argv[0], options.data.c_str());
        return 1;
    }
    const double bulk = bulkCopyBytesPerMicro();
    std::printf(
        "scaling: cycle (buffer-switch call to output handed back, %s) against channels C and "
        "clients N, 48 kHz, each client copying all C inputs to its C outputs; %.1f s per "
        "point; %s\n"
        "limit: raw futex fan-out to N processes + memcpy of (2N + 2) x C x frames floats; "
        "memcpy out of the caches: %.1f GB/s\n",
        options.replyThread ? "reply thread" : "switch waits", options.seconds,
        describeKeeper(keeper).c_str(), bulk / 1000.0);
    std::printf("%6s %4s %3s | %9s %9s | %9s %9s %9s | %7s | %9s %9s %9s\n", "frames", "C", "N",
                "median us", "p99 us", "raw med", "memcpy us", "limit us", "x limit", "cpu srv",
                "cpu cl", "switch us");
    if (data != nullptr)
        std::fprintf(data,
                     "# frames channels clients median_us p99_us raw_median_us memcpy_us "
                     "limit_us server_cpu_us clients_cpu_us switch_us\n");
    std::vector<Target> targets;
    for (int frames : options.frames) {
        for (int channels : options.channels) {
            for (int clients : options.clients) {
                const Point p = measure(host, options, frames, channels, clients);
                const double limit = p.raw.median + p.memcpyUs;
                const double ratio = p.ours.median / limit;
                std::printf(
                    "%6d %4d %3d | %9.1f %9.1f | %9.1f %9.2f %9.1f | %7.2f | %9.1f %9.1f %9.1f\n",
                    frames, channels, clients, p.ours.median, p.ours.p99, p.raw.median, p.memcpyUs,
                    limit, ratio, p.serverCpuUs, p.clientsCpuUs, p.heldUs);
                std::fflush(stdout);
                if (data != nullptr) {
                    std::fprintf(data, "%d %d %d %.2f %.2f %.2f %.3f %.2f %.2f %.2f %.2f\n", frames,
                                 channels, clients, p.ours.median, p.ours.p99, p.raw.median,
                                 p.memcpyUs, limit, p.serverCpuUs, p.clientsCpuUs, p.heldUs);
                    std::fflush(data);
                }
                targets.push_back({"scaling_f" + std::to_string(frames) + "_c" +
                                       std::to_string(channels) + "_n" + std::to_string(clients) +
                                       "_vs_limit",
                                   ratio, 1.5, true});
            }
        }
        if (data != nullptr) std::fprintf(data, "\n\n");  // one gnuplot index per period
    }
    if (data != nullptr) std::fclose(data);
    printTargets(targets);
    return 0;
}
