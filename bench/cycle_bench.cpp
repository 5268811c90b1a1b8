// The whole buffer cycle with real client processes, beside the raw futex fan-out to as many
// processes, in the same run.
//
// The server runs in this process on the benchmark driver's clock-less class; a clock thread
// of this program (SCHED_FIFO 70, as a device driver's would be) makes every buffer switch at
// the real period and the driver times it from the switch call until the output-ready
// notice (process-reply thread collecting) or until the switch returns (switch waiting for
// the clients). Each client process copies its 2 inputs to its 2 outputs. The same thread
// makes the raw fan-out rounds at the same period, in batches that alternate with the
// cycle's, so drift and neighbours' load hit both alike. The cycle's batches alternate too
// between counting its dropouts (as always in use) and not, which weighs what the counting
// costs.
//
//   cycle_bench [--seconds S] [--clients 1,4,16] [--frames 64,256] [--batch CYCLES]
//               [--no-keeper]
//   (S: measuring time of each combination, shared by both sides; default 6)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_driver.h"
#include "bench/support/client_fleet.h"
#include "bench/support/raw_fanout.h"
#include "bench/support/server_host.h"
#include "bench/support/statistics.h"
#include "bench/support/targets.h"
#include "bench/support/timing.h"

using namespace zavo;
using namespace zavo::bench;

namespace {

struct Options {
    double seconds = 6;
    std::vector<int> clients = {1, 4, 16};
    std::vector<int> frames = {64, 256};
    int batch = 150;
    bool keeper = true;
};

std::vector<int> parseList(const std::string& text) {
    std::vector<int> out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

struct Result {
    Figures ours, raw;
    Figures uncounted;     // the cycle with its accounting off
    Figures held;          // how long the buffer switch kept the driver's thread
    uint64_t missing = 0;  // cycles without an end (no notice, or timed out)
};

Result measure(ServerHost& host, const Options& options, bool replyThread, int frames,
               int clients) {
    Result result;
    BenchProbe* probe = zavoBenchProbe();
    host.waitDriverClosed(10000);
    probe->frames = frames;
    probe->takesNotices = replyThread ? 1 : 0;

    ClientFleet fleet;
    if (!fleet.start(clients)) {
        std::fprintf(stderr, "cycle_bench: %s\n", fleet.error().c_str());
        std::exit(1);
    }
    RawFanout raw(clients);
    std::vector<double> ours, uncounted, rawTimes, held;

    std::thread clock([&] {
        realtimeThread(70);
        const int64_t period = static_cast<int64_t>(frames) * 1000000000 / 48000;
        const int warmUp = 50;
        int64_t deadline = monotonicNs();
        int index = 0;
        auto oursBatch = [&](int cycles, bool keep, bool counting = true) {
            host.server().cycle().setAccounting(counting);
            const uint64_t before = probe->written.load();
            const uint64_t firstSwitch = probe->switches.load();
            uint64_t made = 0;
            for (int k = 0; k < cycles; ++k) {
                deadline += period;
                sleepUntilNs(deadline);
                made += zavoBenchCycle(index) ? 1 : 0;
                index ^= 1;
            }
            // The last cycle's notice may still be on its way.
            deadline += period;
            sleepUntilNs(deadline);
            const uint64_t after = probe->written.load();
            if (!keep) return;
            const auto samples = probeSamples(before, after, false);
            std::vector<double>& into = counting ? ours : uncounted;
            into.insert(into.end(), samples.begin(), samples.end());
            for (uint64_t n = firstSwitch; n < probe->switches.load(); ++n)
                held.push_back(
                    static_cast<double>(
                        std::atomic_ref<int64_t>(probe->held[n % BenchProbe::kRing]).load()) /
                    1000.0);
            result.missing += made - std::min<uint64_t>(made, after - before);
        };
        auto rawBatch = [&](int rounds, bool keep) {
            for (int k = 0; k < rounds; ++k) {
                deadline += period;
                sleepUntilNs(deadline);
                const int64_t ns = raw.round();
                if (keep) rawTimes.push_back(static_cast<double>(ns) / 1000.0);
            }
        };
        oursBatch(warmUp, false);
        rawBatch(warmUp, false);
        const int64_t end = monotonicNs() + static_cast<int64_t>(options.seconds * 1e9);
        for (int round = 0; monotonicNs() < end; ++round) {
            if (round % 2 == 0) {
                oursBatch(options.batch, true);
                rawBatch(options.batch, true);
                oursBatch(options.batch, true, false);
            } else {
                oursBatch(options.batch, true, false);
                rawBatch(options.batch, true);
                oursBatch(options.batch, true);
            }
        }
        host.server().cycle().setAccounting(true);
    });
    clock.join();
    result.ours = figuresOf(ours);
    result.uncounted = figuresOf(uncounted);
    result.raw = figuresOf(rawTimes);
    result.held = figuresOf(held);
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--no-keeper") {
            options.keeper = false;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", argv[0], arg.c_str());
            return 2;
        } else if (arg == "--seconds")
            options.seconds = std::atof(argv[i + 1]);
        else if (arg == "--clients")
            options.clients = parseList(argv[i + 1]);
        else if (arg == "--frames")
            options.frames = parseList(argv[i + 1]);
        else if (arg == "--batch")
            options.batch = std::max(1, std::atoi(argv[i + 1]));
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--clients 1,4,16] [--frames 64,256] "
                         "[--batch CYCLES] [--no-keeper]\n",
                         argv[0]);
            return 2;
        }
    }

    ServerHost host("ZAVO Bench Manual");
    host.server().cycle().processorKeeper().setEnabled(options.keeper);
    std::vector<Target> targets;
    std::printf(
        "cycle: buffer-switch call to output handed back, 48 kHz, 2 in / 2 out per "
        "client; %.0f s per row; processor keeper %s\n",
        options.seconds, options.keeper ? "on" : "off");
    std::printf("%-8s %6s %3s | %10s %10s %8s | %10s %10s | %7s %7s | %9s | %10s %7s\n", "mode",
                "frames", "N", "median us", "p99 us", "cycles", "raw med", "raw p99", "med x",
                "p99 x", "switch us", "uncounted", "count x");
    for (const bool replyThread : {true, false}) {
        const char* mode = replyThread ? "reply" : "waiting";
        for (int frames : options.frames) {
            for (int clients : options.clients) {
                const Result r = measure(host, options, replyThread, frames, clients);
                const double medianRatio = r.ours.median / r.raw.median;
                const double p99Ratio = r.ours.p99 / r.raw.p99;
                const double countingRatio = r.ours.median / r.uncounted.median;
                std::printf(
                    "%-8s %6d %3d | %10.1f %10.1f %8zu | %10.1f %10.1f | %7.2f %7.2f | %9.1f | "
                    "%10.1f %7.3f%s\n",
                    mode, frames, clients, r.ours.median, r.ours.p99, r.ours.count, r.raw.median,
                    r.raw.p99, medianRatio, p99Ratio, r.held.median, r.uncounted.median,
                    countingRatio,
                    r.missing ? (" missing " + std::to_string(r.missing)).c_str() : "");
                std::fflush(stdout);
                const std::string name = std::string("cycle_") + mode + "_n" +
                                         std::to_string(clients) + "_f" + std::to_string(frames);
                targets.push_back({name + "_median_vs_raw", medianRatio, 1.5, true});
                targets.push_back({name + "_p99_vs_raw", p99Ratio, 3.0, true});
                targets.push_back({name + "_counting_cost", countingRatio, 1.02, true});
            }
        }
    }
    printTargets(targets);
    return 0;
}
