// The whole buffer cycle with real client processes, beside the raw futex fan-out to as many
// processes, in the same run.
//
// The server runs in this process on the benchmark driver's clock-less class; a clock thread
// of this program (SCHED_FIFO 70, as a device driver's would be) makes every buffer switch at
// the real period and the driver times it from the switch call until the output-ready
// notice (process-reply thread collecting) or until the switch returns (switch waiting for
// the clients). Each client process copies its 2 inputs to its 2 outputs. The same thread
// makes the raw fan-out rounds at the same period, and the cycle's batches under each
// processor keeper setting, in batches whose order rotates, so drift and neighbours' load hit
// all alike. Under the first keeper setting the cycle's batches also alternate between
// counting its dropouts (as always in use) and not, which weighs what the counting costs.
//
// Beside the times, each setting's processor time per cycle (this process, which holds the
// server and the device's clock thread, and the clients; the keeper's thread on its own) and
// its minor page faults per cycle (this process, the switch's thread, the clients), all
// counted over the measured batches only, after the warm-up.
//
//   cycle_bench [--seconds S] [--clients 1,4,16] [--frames 64,256] [--batch CYCLES]
//               [--keeper auto,off,on] [--no-keeper]
//   (S: measuring time of each combination, shared by all sides; default 6. --no-keeper is
//   --keeper off.)

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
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
    double seconds = 6;
    std::vector<int> clients = {1, 4, 16};
    std::vector<int> frames = {64, 256};
    int batch = 150;
    std::vector<std::string> keepers = {"auto", "off", "on"};
    std::vector<KeeperMode> modes;  // one per keeper setting
};

bool knownKeeper(const std::string& word) { return keeperModeNamed(word).has_value(); }

// Between batches, on the clock thread (never inside a cycle).
void applyKeeper(ServerHost& host, KeeperMode mode) {
    host.server().runSupport().setKeeperMode(mode);
}

struct SettingResult {
    std::vector<double> times;
    CycleCosts costs;
    uint64_t cycles = 0;   // cycles counted for the costs
    uint64_t missing = 0;  // cycles without an end (no notice, or timed out)
    int batches = 0;       // measured batches
    int kept = 0;          // of those, batches in which auto kept a processor
};

struct Result {
    std::vector<Figures> ours;  // one per keeper setting
    std::vector<SettingResult> settings;
    Figures raw;
    Figures uncounted;  // the first setting's cycle with its accounting off
    Figures held;       // how long the buffer switch kept the driver's thread
    CycleCosts firstCycles;  // the run's first cycles (the warm-up), first keeper setting
    uint64_t firstCycleCount = 0;
    MemoryLockReport locked;  // what the run locked of the cycle's memory
    // Where the deadline lay at the end, us into the period: the measured hand-over and the
    // margin it leaves before the next switch.
    double deadlineUs = 0, handOverUs = 0, marginUs = 0;
};

Result measure(ServerHost& host, const Options& options, bool replyThread, int frames,
               int clients) {
    BenchProbe* probe = zavoBenchProbe();
    host.waitDriverClosed(10000);
    probe->frames = frames;
    probe->takesNotices = replyThread ? 1 : 0;

    ClientFleet fleet;
    if (!fleet.start(clients)) {
        std::fprintf(stderr, "cycle_bench: %s\n", fleet.error().c_str());
        std::exit(1);
    }
    const std::vector<pid_t> pids = fleet.pids();
    RawFanout raw(clients);
    // The probe's rings take a new page every 512 cycles, and the fork of the fan-out's
    // processes has just made every page of this process copy-on-write: written through once
    // here, none of that is counted against the cycle.
    for (int64_t* ring : {probe->fromCall, probe->fromDeadline, probe->starts, probe->held})
        std::fill_n(ring, BenchProbe::kRing, int64_t{0});
    const size_t settings = options.keepers.size();
    std::vector<SettingResult> perSetting(settings);
    std::vector<double> uncounted, rawTimes, held;
    // Room for every sample up front: a vector that grows inside a batch would fault pages
    // in that the cycle's count would be blamed for.
    const int64_t period = static_cast<int64_t>(frames) * 1000000000 / 48000;
    const auto expected = static_cast<size_t>(options.seconds * 1.2e9 / static_cast<double>(period)) +
                          static_cast<size_t>(4 * options.batch);
    for (SettingResult& s : perSetting) s.times.reserve(expected);
    uncounted.reserve(expected);
    rawTimes.reserve(expected);
    held.reserve(expected * 2);
    CycleCosts firstCycles;
    uint64_t firstCycleCount = 0;

    std::thread clock([&] {
        realtimeThread(70);
        const int warmUp = 50;
        int64_t deadline = monotonicNs();
        int index = 0;
        size_t applied = settings;  // none yet
        auto cycles = [&](int count) {
            uint64_t made = 0;
            for (int k = 0; k < count; ++k) {
                deadline += period;
                sleepUntilNs(deadline);
                made += zavoBenchCycle(index) ? 1 : 0;
                index ^= 1;
            }
            return made;
        };
        auto oursBatch = [&](size_t setting, bool keep, bool counting) {
            if (setting != applied) {
                applyKeeper(host, options.modes[setting]);
                applied = setting;
                // The keeper learns the period from the cycles it sees; auto makes its trial.
                cycles(options.modes[setting] == KeeperMode::Auto ? kKeeperTrialCycles + 8 : 4);
            }
            host.server().cycle().accounting().setEnabled(counting);
            const CycleCosts start =
                cycleCostsNow(StretchEdge::Start, pids, "zavo-keeper");
            const uint64_t before = probe->written.load();
            const uint64_t firstSwitch = probe->switches.load();
            const uint64_t made = cycles(options.batch);
            // The last cycle's notice may still be on its way.
            deadline += period;
            sleepUntilNs(deadline);
            const uint64_t after = probe->written.load();
            const uint64_t lastSwitch = probe->switches.load();
            const CycleCosts end = cycleCostsNow(StretchEdge::End, pids, "zavo-keeper");
            if (keep) {
                SettingResult& into = perSetting[setting];
                if (counting) {
                    ++into.batches;
                    into.kept += host.server().runSupport().keeper().autoKeeps() ? 1 : 0;
                    into.costs += end - start;
                    into.cycles += made;
                    into.missing += made - std::min<uint64_t>(made, after - before);
                }
                const std::vector<double> got = probeSamples(before, after, false);
                std::vector<double>& times = counting ? into.times : uncounted;
                times.insert(times.end(), got.begin(), got.end());
                for (uint64_t n = firstSwitch; n < lastSwitch; ++n)
                    held.push_back(
                        static_cast<double>(
                            std::atomic_ref<int64_t>(probe->held[n % BenchProbe::kRing]).load()) /
                        1000.0);
            }
            // Reading the counts took time: the next batch starts on the beat again.
            deadline = std::max(deadline, monotonicNs());
        };
        auto rawBatch = [&](int rounds, bool keep) {
            for (int k = 0; k < rounds; ++k) {
                deadline += period;
                sleepUntilNs(deadline);
                const int64_t ns = raw.round();
                if (keep) rawTimes.push_back(static_cast<double>(ns) / 1000.0);
            }
        };
        // The run's first cycles: what they fault in is what was not ready before the run.
        applyKeeper(host, options.modes[0]);
        applied = 0;
        const CycleCosts first = cycleCostsNow(StretchEdge::Start, pids);
        const uint64_t firstMade = cycles(warmUp);
        firstCycles = cycleCostsNow(StretchEdge::End, pids) - first;
        firstCycleCount = firstMade;
        for (size_t s = 0; s < settings; ++s) oursBatch(s, false, true);
        rawBatch(warmUp, false);
        // One round: every setting, the raw fan-out and the first setting uncounted, in an
        // order that rotates from round to round.
        const size_t steps = settings + 2;
        const int64_t end = monotonicNs() + static_cast<int64_t>(options.seconds * 1e9);
        for (size_t round = 0; monotonicNs() < end; ++round) {
            for (size_t k = 0; k < steps; ++k) {
                const size_t step = (k + round) % steps;
                if (step < settings)
                    oursBatch(step, true, true);
                else if (step == settings)
                    rawBatch(options.batch, true);
                else
                    oursBatch(0, true, false);
            }
        }
        host.server().cycle().accounting().setEnabled(true);
    });
    clock.join();
    Result result;
    for (SettingResult& s : perSetting) result.ours.push_back(figuresOf(s.times));
    result.settings = std::move(perSetting);
    result.uncounted = figuresOf(uncounted);
    result.raw = figuresOf(rawTimes);
    result.held = figuresOf(held);
    result.firstCycles = firstCycles;
    // Written when the last client started the run, before the first cycle.
    result.locked = host.server().runSupport().memoryLockReport();
    const CycleDeadline& deadline = host.server().cycle().deadline();
    result.deadlineUs = static_cast<double>(deadline.budgetNs()) / 1000.0;
    result.handOverUs = static_cast<double>(deadline.handOverNs()) / 1000.0;
    result.marginUs = static_cast<double>(deadline.marginNs()) / 1000.0;
    result.firstCycleCount = firstCycleCount;
    return result;
}

double perCycle(int64_t value, uint64_t cycles) {
    return cycles == 0 ? 0.0 : static_cast<double>(value) / static_cast<double>(cycles);
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--no-keeper") {
            options.keepers = {"off"};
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
        else if (arg == "--keeper") {
            options.keepers = parseWords(argv[i + 1]);
            if (options.keepers.empty() ||
                !std::all_of(options.keepers.begin(), options.keepers.end(), knownKeeper)) {
                std::fprintf(stderr, "%s: --keeper takes a list of off, on and auto\n", argv[0]);
                return 2;
            }
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--clients 1,4,16] [--frames 64,256] "
                         "[--batch CYCLES] [--keeper auto,off,on] [--no-keeper]\n",
                         argv[0]);
            return 2;
        }
    }

    for (const std::string& word : options.keepers) options.modes.push_back(*keeperModeNamed(word));
    ServerHost host("ZAVO Bench Manual");
    std::vector<Target> targets;
    std::printf(
        "cycle: buffer-switch call to output handed back, 48 kHz, 2 in / 2 out per client; "
        "%.0f s per row group; the keeper settings alternate in batches\n"
        "cpu: us of processor time per cycle (server process / clients / the keeper's thread); "
        "faults: minor page faults per cycle (server process / switch thread / clients)\n",
        options.seconds);
    for (const KeeperMode mode : options.modes) std::printf("%s\n", describeKeeper(mode).c_str());
    std::printf("%-8s %6s %3s %-6s | %9s %9s %7s | %9s %9s | %6s %6s | %9s | %9s %6s | %7s %7s "
                "%7s | %6s %6s %6s\n",
                "mode", "frames", "N", "keeper", "median us", "p99 us", "cycles", "raw med",
                "raw p99", "med x", "p99 x", "switch us", "uncounted", "cnt x", "cpu srv",
                "cpu cl", "keeper", "flt srv", "flt sw", "flt cl");
    for (const bool replyThread : {true, false}) {
        const char* mode = replyThread ? "reply" : "waiting";
        for (int frames : options.frames) {
            for (int clients : options.clients) {
                const Result r = measure(host, options, replyThread, frames, clients);
                std::printf("%-8s %6d %3d first %" PRIu64 " cycles of the run: %" PRId64
                            " minor faults in the server process (%" PRId64
                            " on the switch's thread), %" PRId64
                            " in the clients; %zu of %zu KiB of the cycle's memory locked; "
                            "deadline %.1f of %.1f us (hand-over %.1f, margin %.1f)\n",
                            mode, frames, clients, r.firstCycleCount, r.firstCycles.serverFaults,
                            r.firstCycles.switchFaults, r.firstCycles.clientsFaults,
                            r.locked.lockedBytes / 1024, r.locked.wantedBytes / 1024,
                            r.deadlineUs, static_cast<double>(frames) * 1e6 / 48000.0,
                            r.handOverUs, r.marginUs);
                for (size_t s = 0; s < options.keepers.size(); ++s) {
                    const Figures& ours = r.ours[s];
                    const SettingResult& set = r.settings[s];
                    const double medianRatio = ours.median / r.raw.median;
                    const double p99Ratio = ours.p99 / r.raw.p99;
                    const double countingRatio = r.ours[0].median / r.uncounted.median;
                    const uint64_t n = set.cycles;
                    char counting[32] = "        -      -";
                    if (s == 0)
                        std::snprintf(counting, sizeof counting, "%9.1f %6.3f", r.uncounted.median,
                                      countingRatio);
                    std::printf(
                        "%-8s %6d %3d %-6s | %9.1f %9.1f %7zu | %9.1f %9.1f | %6.2f %6.2f | "
                        "%9.1f | %s | %7.1f %7.1f %7.1f | %6.3f %6.3f %6.3f%s\n",
                        mode, frames, clients, options.keepers[s].c_str(), ours.median, ours.p99,
                        ours.count, r.raw.median, r.raw.p99, medianRatio, p99Ratio, r.held.median,
                        counting, perCycle(set.costs.serverCpuNs, n) / 1000.0,
                        perCycle(set.costs.clientsCpuNs, n) / 1000.0,
                        perCycle(set.costs.threadCpuNs, n) / 1000.0,
                        perCycle(set.costs.serverFaults, n), perCycle(set.costs.switchFaults, n),
                        perCycle(set.costs.clientsFaults, n),
                        (set.missing ? " missing " + std::to_string(set.missing) : std::string())
                                .append(options.modes[s] == KeeperMode::Auto
                                            ? " kept in " + std::to_string(set.kept) + "/" +
                                                  std::to_string(set.batches) + " batches"
                                            : std::string())
                                .c_str());
                    std::fflush(stdout);
                    const std::string name = std::string("cycle_") + mode + "_n" +
                                             std::to_string(clients) + "_f" +
                                             std::to_string(frames) + "_" + options.keepers[s];
                    targets.push_back({name + "_median_vs_raw", medianRatio, 1.5, true});
                    targets.push_back({name + "_p99_vs_raw", p99Ratio, 3.0, true});
                    targets.push_back({name + "_faults_per_cycle",
                                       perCycle(set.costs.serverFaults, n), 0.0, true});
                    if (s == 0)
                        targets.push_back({std::string("cycle_") + mode + "_n" +
                                               std::to_string(clients) + "_f" +
                                               std::to_string(frames) + "_counting_cost",
                                           countingRatio, 1.02, true});
                }
            }
        }
    }
    printTargets(targets);
    return 0;
}
