// Side by side: our cycle, JACK2's cycle and the machine's limit, in one run.
//
//   ours   the server in this process with the simulator at 48 kHz (its own clock thread),
//          N bench_client processes copying 2 inputs to 2 outputs; a cycle is timed from the
//          simulator's buffer-switch call to the output-ready notice (the benchmark driver's
//          stopwatch class wraps the simulator);
//   JACK2  jackd with its dummy backend at the same rate and period, N jack_bench_client
//          processes doing the same copy in parallel between capture and playback; a cycle
//          is timed from the moment jackd's driver thread returns from its period sleep
//          (seen by a preloaded probe, jack_wake_probe.cpp) until the last client's output
//          is written (the clients' own clock readings);
//   limit  the raw futex fan-out round to N processes and back, paced at the same period by
//          a thread at the simulator clock's priority, and memcpy of the cycle's bytes.
//
// Ours runs under each processor keeper setting asked for (by default all three), as a
// system of its own. Each (period, N) runs every system in short batches whose order rotates,
// so that drift of the shared machine hits all alike. Then 16 clients of ours (the first
// keeper setting) and of JACK2 run for a longer stretch at each period, counting late cycles
// (the simulator's count) and xruns (JACK2's count); meanwhile the server's resident memory
// is read. Each system's processor time per cycle is read from the kernel's processor-time
// clock of each of its processes (ours: the server's process and its clients; JACK2: jackd
// and its clients) over the measured stretch. Last, the headroom (compare_headroom.h): busy
// clients at 50 to 95 % of the period on both servers. Results: Markdown tables, data files
// and gnuplot scripts for the plots, in --out.
//
//   compare_bench [--seconds S] [--rounds R] [--sustain-seconds T] [--headroom-seconds H]
//                 [--headroom-clients 1,4] [--headroom-loads 50,70,80,90,95] [--out DIR]
//                 [--clients 1,4,16] [--frames 64,256] [--no-jack] [--keeper auto,off,on]
//                 [--no-keeper]
//   S: measuring time of each (system, period, N), split into R batches; default 10 and 2.
//   H: the same for each headroom point (default S; 0 leaves the headroom out).

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench/compare_headroom.h"
#include "bench/cycle_ring.h"
#include "bench/support/command_line.h"
#include "bench/support/accounting.h"
#include "bench/support/client_rings.h"
#include "bench/support/jack_on_dummy.h"
#include "bench/support/ours_on_simulator.h"
#include "bench/support/raw_fanout.h"
#include "bench/support/server_host.h"
#include "bench/support/statistics.h"
#include "bench/support/targets.h"
#include "bench/support/timing.h"
#include "platform/processor_keeper.h"
#include "protocol/shared_region.h"
#include "tests/support/child_process.h"

using namespace zavo;
using namespace zavo::bench;
using test::ChildProcess;

namespace {

constexpr double kRate = 48000.0;

struct Options {
    double seconds = 10;
    int rounds = 2;
    double sustainSeconds = 60;
    double headroomSeconds = -1;  // -1: as `seconds`
    std::vector<int> headroomClients = {1, 4};
    std::vector<int> headroomLoads = {50, 70, 80, 90, 95};
    std::string out = "bench-results";
    std::vector<int> clients = {1, 4, 16};
    std::vector<int> frames = {64, 256};
    bool jack = true;
    // Auto first: what a user gets by default, and the setting of the sustained runs.
    std::vector<KeeperMode> keepers = {KeeperMode::Auto, KeeperMode::Off, KeeperMode::On};
};

enum System { kOurs, kJack, kRaw };

// One column of the comparison: ours under one keeper setting, JACK2 or the limit.
struct Side {
    System system;
    KeeperMode keeper;  // ours
    std::string name;
};

std::vector<Side> sidesOf(const Options& options) {
    std::vector<Side> sides;
    for (KeeperMode k : options.keepers)
        sides.push_back({kOurs, k, std::string("ours, ") + keeperModeName(k)});
    if (options.jack) sides.push_back({kJack, KeeperMode::Off, "JACK2"});
    sides.push_back({kRaw, KeeperMode::Off, "raw fan-out"});
    return sides;
}

// ---- the limit ------------------------------------------------------------------------------

void runRaw(int frames, int clients, double seconds, Series& series) {
    RawFanout raw(clients);
    std::thread clock([&] {
        realtimeThread(70);
        const int64_t period = static_cast<int64_t>(frames / kRate * 1e9);
        int64_t deadline = monotonicNs();
        const int64_t warmEnd = deadline + 500000000;
        while (monotonicNs() < warmEnd) {
            deadline += period;
            sleepUntilNs(deadline);
            raw.round();
        }
        const int64_t pacing0 = threadCpuNs(), processes0 = cpuOf(raw.pids());
        const int64_t t0 = monotonicNs();
        const int64_t end = t0 + static_cast<int64_t>(seconds * 1e9);
        uint64_t cycles = 0;
        while (monotonicNs() < end) {
            deadline += period;
            sleepUntilNs(deadline);
            series.samples.push_back(static_cast<double>(raw.round()) / 1000.0);
            ++cycles;
        }
        const int64_t pacing1 = threadCpuNs(), processes1 = cpuOf(raw.pids());
        const int64_t t1 = monotonicNs();
        series.cpuNs += static_cast<double>(pacing1 - pacing0 + processes1 - processes0);
        series.serverCpuNs += static_cast<double>(pacing1 - pacing0);
        series.cycles += cycles;
        series.seconds += static_cast<double>(t1 - t0) / 1e9;
    });
    clock.join();
}

// Best time of copying the cycle's bytes: every client reads its 2 input channels and
// writes its 2 output channels.
double memcpyMicros(int frames, int clients) {
    const size_t bytes = static_cast<size_t>(clients) * 2 * static_cast<size_t>(frames) * 4 * 2;
    std::vector<uint8_t> a(bytes, 1), b(bytes);
    double best = 1e300;
    for (int r = 0; r < 2000; ++r) {
        const int64_t t0 = monotonicNs();
        std::memcpy(b.data(), a.data(), bytes);
        keep(b[0]);
        best = std::min(best, static_cast<double>(monotonicNs() - t0) / 1000.0);
    }
    return best;
}

// ---- report ---------------------------------------------------------------------------------

struct Row {
    Figures figures;
    double cpuUs = 0, serverCpuUs = 0;
    uint64_t cycles = 0, late = 0, overran = 0, missed = 0;
    double seconds = 0;
};

Row rowOf(const Series& s) {
    Row r;
    r.figures = figuresOf(s.samples);
    r.cycles = s.cycles;
    r.cpuUs = s.cycles > 0 ? s.cpuNs / 1000.0 / static_cast<double>(s.cycles) : 0;
    r.serverCpuUs = s.cycles > 0 ? s.serverCpuNs / 1000.0 / static_cast<double>(s.cycles) : 0;
    r.late = s.late;
    r.overran = s.overran;
    r.missed = s.missed;
    r.seconds = s.seconds;
    return r;
}

// The plot, one column per period: above, median cycle time against N with p99 as the bar's
// top (and ours to output-ready under the first keeper setting); below, processor time per
// cycle against N. Columns as cycle_time.dat writes them.
void writeCyclePlot(const Options& options, const std::vector<Side>& sides) {
    const size_t n = sides.size();
    std::ofstream gp(options.out + "/cycle_time.gp");
    gp << "set terminal pngcairo size 1100,900 font ',10'\n"
       << "set output '" << options.out << "/cycle_time.png'\n"
       << "set multiplot layout 2," << options.frames.size() << "\n"
       << "set logscale x 2\nset xrange [0.7:24]\nset xtics (1,4,16)\n"
       << "set xlabel 'client processes N'\nset ylabel 'cycle time, us (median, bar to p99)'\n"
       << "set key top left\nset grid\n";
    const auto shift = [&](size_t i) {  // spreads the sides' bars apart
        return 1.0 + 0.04 * (static_cast<double>(i) - static_cast<double>(n - 1) / 2);
    };
    for (size_t f = 0; f < options.frames.size(); ++f) {
        gp << "set title '" << options.frames[f] << " frames at 48 kHz'\nplot ";
        for (size_t i = 0; i < n; ++i)
            gp << (i ? ", " : "") << "'" << options.out << "/cycle_time.dat' index " << f
               << " using ($2*" << shift(i) << "):" << 3 + 3 * i << ":" << 3 + 3 * i << ":"
               << 4 + 3 * i << " with yerrorlines lw 2 lc " << i + 1 << " title '"
               << sides[i].name << (sides[i].system == kRaw ? " (limit)" : "") << "'";
        gp << ", '' index " << f << " using ($2*" << shift(n) << "):" << 4 + 3 * n << ":"
           << 4 + 3 * n << ":" << 5 + 3 * n << " with yerrorlines lw 1 dt 2 lc 1 title '"
           << sides.front().name << ", to output-ready'\n";
    }
    gp << "set ylabel 'processor time per cycle, us (all processes)'\nset yrange [0:*]\n";
    for (size_t f = 0; f < options.frames.size(); ++f) {
        gp << "set title '" << options.frames[f] << " frames at 48 kHz: processor time'\nplot ";
        for (size_t i = 0; i < n; ++i)
            gp << (i ? ", " : "") << "'" << options.out << "/cycle_time.dat' index " << f
               << " using 2:" << 5 + 3 * i << " with linespoints lw 2 lc " << i + 1 << " title '"
               << sides[i].name << "'";
        gp << '\n';
    }
    gp << "unset multiplot\n";
}

bool knownKeeper(const std::string& word) { return keeperModeNamed(word).has_value(); }

constexpr const char* kUsage =
    "usage: %s [--seconds S] [--rounds R] [--sustain-seconds T] [--headroom-seconds H] "
    "[--headroom-clients 1,4] [--headroom-loads 50,70,80,90,95] [--out DIR] "
    "[--clients 1,4,16] [--frames 64,256] [--no-jack] [--keeper auto,off,on] [--no-keeper]\n";

// One option and its value; false when the value is missing or out of range.
bool parseOption(const std::string& arg, const char* value, Options& options) {
    const bool has = value != nullptr;
    const std::string text = has ? value : "";
    if (arg == "--seconds") return has && parseNumber(text, 0.1, 86400, options.seconds);
    if (arg == "--sustain-seconds") return has && parseNumber(text, 0, 86400, options.sustainSeconds);
    if (arg == "--headroom-seconds") return has && parseNumber(text, 0, 86400, options.headroomSeconds);
    if (arg == "--rounds") {
        std::vector<int> rounds;
        if (!has || !parseCounts(text, 1, 100, rounds) || rounds.size() != 1) return false;
        options.rounds = rounds.front();
        return true;
    }
    if (arg == "--headroom-clients") return has && parseCounts(text, 1, kMaxClients, options.headroomClients);
    if (arg == "--headroom-loads") return has && parseCounts(text, 1, 99, options.headroomLoads);
    if (arg == "--clients") return has && parseCounts(text, 1, kMaxClients, options.clients);
    if (arg == "--frames") return has && parseCounts(text, 16, 8192, options.frames);
    if (arg == "--out") {
        if (!has || text.empty()) return false;
        options.out = text;
        return true;
    }
    if (arg == "--keeper") {
        const std::vector<std::string> words = parseWords(text);
        if (!has || words.empty() || !std::all_of(words.begin(), words.end(), knownKeeper))
            return false;
        options.keepers.clear();
        for (const std::string& word : words) options.keepers.push_back(*keeperModeNamed(word));
        return true;
    }
    return false;
}

// False (after the usage line) on a wrong command line: a mistyped value would otherwise
// cost a long run measuring the wrong thing.
bool parseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--no-jack") {
            options.jack = false;
        } else if (arg == "--no-keeper") {
            options.keepers = {KeeperMode::Off};
        } else if (i + 1 < argc && parseOption(arg, argv[i + 1], options)) {
            ++i;
        } else {
            if (arg.rfind("--", 0) == 0 && i + 1 < argc)
                std::fprintf(stderr, "%s: wrong value for %s: %s\n", argv[0], arg.c_str(), argv[i + 1]);
            std::fprintf(stderr, kUsage, argv[0]);
            return false;
        }
    }
    if (options.headroomSeconds < 0) options.headroomSeconds = options.seconds;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parseOptions(argc, argv, options)) return 2;
    std::filesystem::create_directories(options.out);

    ServerHost host("ZAVO Bench Stopwatch");
    OursOnSimulator ours(host);
    // The simulator's sine (a sin() per input sample on its clock thread) is the simulated
    // device's work, not the server's, and at 256 frames it was a quarter of our processor
    // time per cycle: the comparison streams silence.
    host.setSimulator("input", "silence");
    JackOnDummy jack(options.out + "/jack.log");
    const std::vector<Side> sides = sidesOf(options);
    std::map<std::tuple<size_t, int, int>, Series> series;  // (side, frames, clients)

    std::printf("compare_bench: %.0f s per system, period and N in %d batches; 48 kHz\n",
                options.seconds, options.rounds);
    std::fflush(stdout);
    int turn = 0;
    for (int round = 0; round < options.rounds; ++round) {
        for (int frames : options.frames) {
            for (int clients : options.clients) {
                for (size_t s = 0; s < sides.size(); ++s) {
                    const size_t i = (s + static_cast<size_t>(turn)) % sides.size();
                    Series& target = series[{i, frames, clients}];
                    const double batch = options.seconds / options.rounds;
                    switch (sides[i].system) {
                        case kOurs:
                            host.server().runSupport().setKeeperMode(sides[i].keeper);
                            if (!ours.run(frames, clients, batch, target)) return 1;
                            break;
                        case kJack:
                            if (!jack.run(frames, clients, batch, target)) return 1;
                            break;
                        case kRaw:
                            runRaw(frames, clients, batch, target);
                            break;
                    }
                }
                ++turn;
                std::printf("  round %d, %d frames, %d clients done\n", round + 1, frames, clients);
                std::fflush(stdout);
            }
        }
    }

    // Long runs with 16 clients: late cycles and xruns, and the server's memory meanwhile.
    std::map<std::pair<System, int>, Series> sustained;  // (system, frames)
    Memory memory;
    if (options.sustainSeconds > 0) {
        host.server().runSupport().setKeeperMode(options.keepers.front());
        for (int frames : options.frames) {
            std::printf("  sustained: 16 clients, %d frames, %.0f s each\n", frames,
                        options.sustainSeconds);
            std::fflush(stdout);
            if (!ours.run(frames, 16, options.sustainSeconds, sustained[{kOurs, frames}],
                          [&] { memory = residentMemory(); }))
                return 1;
            if (options.jack &&
                !jack.run(frames, 16, options.sustainSeconds, sustained[{kJack, frames}]))
                return 1;
        }
    }

    HeadroomReport headroom;
    if (options.headroomSeconds > 0) {
        HeadroomPlan plan;
        plan.seconds = options.headroomSeconds;
        plan.rounds = options.rounds;
        plan.frames = options.frames;
        plan.clients = options.headroomClients;
        plan.loads = options.headroomLoads;
        plan.keepers = options.keepers;
        plan.jack = options.jack;
        plan.out = options.out;
        if (!runHeadroom(plan, host, ours, jack, headroom)) return 1;
    } else {
        std::filesystem::remove(options.out + "/headroom.gp");  // no plot of an earlier run
    }

    // The table.
    std::ostringstream md;
    md << "# Cycle time: ours, JACK2 and the limit\n\n"
       << "48 kHz, N client processes each copying 2 inputs to 2 outputs; " << options.seconds
       << " s per system, period and N, in " << options.rounds << " alternating batches; "
       << "ours under each processor keeper setting named. "
       << "Cycle: from the start of the cycle until every client's output is handed back "
       << "(see docs/performance.md for how each system is timed). CPU: all processes of the "
       << "system together, per cycle.\n\n"
       << "| frames | N | system | median us | p99 us | CPU us/cycle | cycles | late | "
          "incomplete |\n|---|---|---|---|---|---|---|---|---|\n";
    // One line per (frames, N): every side's median, p99 and processor time, the copy, then
    // ours to output-ready (median, p99) under each keeper setting.
    std::ofstream dat(options.out + "/cycle_time.dat");
    dat << "# frames N";
    for (const Side& side : sides) dat << " \"" << side.name << ": median p99 cpu\"";
    dat << " memcpy";
    for (KeeperMode k : options.keepers) dat << " \"ours, " << keeperModeName(k) << ", full\"";
    dat << '\n';
    // Processor time per cycle of each system, beside the cycle times.
    std::ostringstream cpuTable;
    cpuTable << "\n## Processor time per cycle\n\n"
             << "All processes of each system together, from the kernel's processor-time clock of "
                "each process over the measured stretch, divided by its cycles. Ours: the server "
                "process (the simulator's clock thread and the processor keeper included) and "
                "its clients; JACK2: jackd and its clients; the limit: the pacing thread and "
                "its processes.\n\n"
             << "| frames | N | system | CPU us/cycle | of which the server process or jackd | "
                "against JACK2 |\n|---|---|---|---|---|---|\n";
    std::vector<Target> targets;  // the ratios, printed last
    std::vector<Target> others;
    char line[512];
    std::printf("\n%-6s %3s %-16s %10s %10s %10s %8s %6s %6s\n", "frames", "N", "system",
                "median us", "p99 us", "CPU us", "cycles", "late", "incompl");
    size_t jackSide = sides.size(), rawSide = sides.size() - 1;
    for (size_t i = 0; i < sides.size(); ++i)
        if (sides[i].system == kJack) jackSide = i;
    for (int frames : options.frames) {
        for (int clients : options.clients) {
            std::vector<Row> rows;
            for (size_t i = 0; i < sides.size(); ++i) rows.push_back(rowOf(series[{i, frames, clients}]));
            const Row* jackRow = jackSide < sides.size() ? &rows[jackSide] : nullptr;
            dat << frames << ' ' << clients;
            for (size_t i = 0; i < sides.size(); ++i) {
                const Row& r = rows[i];
                const char* name = sides[i].name.c_str();
                std::printf("%-6d %3d %-16s %10.1f %10.1f %10.1f %8llu %6llu %6llu\n", frames,
                            clients, name, r.figures.median, r.figures.p99, r.cpuUs,
                            static_cast<unsigned long long>(r.cycles),
                            static_cast<unsigned long long>(r.late),
                            static_cast<unsigned long long>(r.missed));
                std::snprintf(line, sizeof line,
                              "| %d | %d | %s | %.1f | %.1f | %.1f | %llu | %llu | %llu |\n",
                              frames, clients, name, r.figures.median, r.figures.p99, r.cpuUs,
                              static_cast<unsigned long long>(r.cycles),
                              static_cast<unsigned long long>(r.late),
                              static_cast<unsigned long long>(r.missed));
                md << line;
                dat << ' ' << r.figures.median << ' ' << r.figures.p99 << ' ' << r.cpuUs;
                char ratio[32] = "-";
                if (jackRow != nullptr && sides[i].system == kOurs && jackRow->cpuUs > 0)
                    std::snprintf(ratio, sizeof ratio, "%.2f", r.cpuUs / jackRow->cpuUs);
                std::snprintf(line, sizeof line, "| %d | %d | %s | %.1f | %.1f | %s |\n", frames,
                              clients, name, r.cpuUs, r.serverCpuUs, ratio);
                cpuTable << line;
            }
            const double copy = memcpyMicros(frames, clients);
            std::printf("%-6d %3d %-16s %10.2f\n", frames, clients, "memcpy", copy);
            std::snprintf(line, sizeof line,
                          "| %d | %d | memcpy of the cycle's bytes | %.2f | | | | | |\n", frames,
                          clients, copy);
            md << line;
            dat << ' ' << copy;
            const std::string tag = "_n" + std::to_string(clients) + "_f" + std::to_string(frames);
            for (size_t i = 0; i < sides.size(); ++i) {
                if (sides[i].system != kOurs) continue;
                const Figures full = figuresOf(series[{i, frames, clients}].fullSamples);
                const std::string keeper = keeperModeName(sides[i].keeper);
                std::printf("%-6d %3d %-16s %10.1f %10.1f\n", frames, clients,
                            (sides[i].name + ", full").c_str(), full.median, full.p99);
                std::snprintf(line, sizeof line, "| %d | %d | %s, to output-ready | %.1f | %.1f | | | | |\n",
                              frames, clients, sides[i].name.c_str(), full.median, full.p99);
                md << line;
                dat << ' ' << full.median << ' ' << full.p99;
                const Row& o = rows[i];
                if (jackRow != nullptr) {
                    const Figures& j = jackRow->figures;
                    const double cpuRatio = jackRow->cpuUs > 0 ? o.cpuUs / jackRow->cpuUs : 0;
                    std::printf("%-6d %3d %-16s %10.2f\n", frames, clients,
                                ("CPU " + keeper + "/JACK2").c_str(), cpuRatio);
                    targets.push_back(
                        {"ours_vs_jack_median_" + keeper + tag, o.figures.median / j.median, 0.8, true});
                    targets.push_back(
                        {"ours_vs_jack_p99_" + keeper + tag, o.figures.p99 / j.p99, 1.0, true});
                    targets.push_back({"ours_vs_jack_cpu_" + keeper + tag, cpuRatio, 1.0, true});
                }
                targets.push_back({"ours_vs_limit_median_" + keeper + tag,
                                   full.median / rows[rawSide].figures.median, 1.5, true});
            }
            dat << '\n';
        }
        dat << "\n\n";
    }
    md << cpuTable.str();

    if (options.sustainSeconds > 0) {
        md << "\n## Sustained: 16 clients, " << options.sustainSeconds << " s per period, keeper "
           << keeperModeName(options.keepers.front()) << "\n\n"
           << "| frames | system | cycles | late cycles (ours) / xruns (JACK2) | of which "
              "overran (ours) | incomplete | median us | p99 us | max us |\n"
              "|---|---|---|---|---|---|---|---|---|\n";
        std::printf("\nsustained, 16 clients, %.0f s:\n", options.sustainSeconds);
        for (int frames : options.frames) {
            for (System system : {kOurs, kJack}) {
                if (system == kJack && !options.jack) continue;
                const Row r = rowOf(sustained[{system, frames}]);
                const char* name = system == kOurs ? "ours" : "JACK2";
                // Ours tells a cycle the server held past its deadline from one the clock
                // woke a period late for (a stall of the machine).
                const std::string overran =
                    system == kOurs ? std::to_string(r.overran) : std::string("-");
                std::snprintf(line, sizeof line,
                              "| %d | %s | %llu | %llu | %s | %llu | %.1f | %.1f | %.1f |\n",
                              frames, name, static_cast<unsigned long long>(r.cycles),
                              static_cast<unsigned long long>(r.late), overran.c_str(),
                              static_cast<unsigned long long>(r.missed), r.figures.median,
                              r.figures.p99, r.figures.max);
                md << line;
                std::printf(
                    "  %d frames %-6s cycles %llu, %s %llu (overran %s), incomplete %llu, "
                    "median %.1f us, p99 %.1f us, max %.1f us\n",
                    frames, name, static_cast<unsigned long long>(r.cycles),
                    system == kOurs ? "late" : "xruns", static_cast<unsigned long long>(r.late),
                    overran.c_str(), static_cast<unsigned long long>(r.missed),
                    r.figures.median, r.figures.p99, r.figures.max);
            }
            const uint64_t late = sustained[{kOurs, frames}].late;
            if (frames == 256) others.push_back({"sustained_late_f256", double(late), 0, true});
            if (options.jack && frames != 256)
                others.push_back({"sustained_late_vs_jack_xruns_f" + std::to_string(frames),
                                  double(late), double(sustained[{kJack, frames}].late), true});
        }
        // Resident memory of this process beyond the shared region and the event pages (both
        // shared memory). The mix buffer's touched pages and this program's own buffers are
        // counted, so it overstates the server's.
        const double beyond = memory.anonMiB + memory.fileMiB;
        std::printf(
            "server process resident memory with 16 clients streaming: anonymous %.1f "
            "MiB, file %.1f MiB, shared %.1f MiB; beyond the region "
            "%.1f MiB\n",
            memory.anonMiB, memory.fileMiB, memory.shmemMiB, beyond);
        std::snprintf(line, sizeof line,
                      "\nServer process resident memory with 16 clients streaming, beyond the "
                      "shared region: %.1f MiB (anonymous %.1f, file %.1f, the mix buffer's "
                      "touched pages included; shared memory %.1f not counted).\n",
                      beyond, memory.anonMiB, memory.fileMiB, memory.shmemMiB);
        md << line;
        others.push_back({"server_memory_mib", beyond, 64, true});
    }
    md << headroom.markdown;

    targets.insert(targets.begin(), others.begin(), others.end());
    targets.insert(targets.end(), headroom.targets.begin(), headroom.targets.end());
    md << "\n## Targets\n\n```\n";
    for (const Target& t : targets) {
        const bool ok = t.atMost ? t.measured <= t.bound : t.measured >= t.bound;
        std::snprintf(line, sizeof line, "target %s %.3f %.3g %s\n", t.name.c_str(), t.measured,
                      t.bound, ok ? "ok" : "miss");
        md << line;
    }
    md << "```\n";
    std::ofstream(options.out + "/results.md") << md.str();
    writeCyclePlot(options, sides);

    std::printf("\nwrote %s/results.md, cycle_time.dat and cycle_time.gp%s\n", options.out.c_str(),
                options.headroomSeconds > 0 ? ", headroom.dat and headroom.gp" : "");
    printTargets(targets);
    return 0;
}
