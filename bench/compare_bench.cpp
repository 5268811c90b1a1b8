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
// Each (period, N) runs every system in short batches whose order rotates, so that drift of
// the shared machine hits all three. Then 16 clients of ours and of JACK2 run for a longer
// stretch at each period, counting late cycles (the simulator's count) and xruns (JACK2's
// count); meanwhile the server's resident memory is read. Each system's processor time per
// cycle is read from the kernel's processor-time clock of each of its processes (ours: the
// server's process and its clients; JACK2: jackd and its clients) over the measured stretch.
// Results: Markdown tables, a data file and a gnuplot script for the plot, in --out.
//
//   compare_bench [--seconds S] [--rounds R] [--sustain-seconds T] [--out DIR]
//                 [--clients 1,4,16] [--frames 64,256] [--no-jack] [--keeper auto|off|on]
//   S: measuring time of each (system, period, N), split into R batches; default 10 and 2.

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
    std::string out = "bench-results";
    std::vector<int> clients = {1, 4, 16};
    std::vector<int> frames = {64, 256};
    bool jack = true;
    KeeperMode keeper = KeeperMode::Auto;  // what a user gets by default
};

enum System { kOurs, kJack, kRaw };
const char* const kSystemNames[] = {"ours", "JACK2", "raw fan-out"};
constexpr const char* kOursFullName = "ours, to output-ready";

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

}  // namespace

int main(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool more = i + 1 < argc;
        if (arg == "--seconds" && more)
            options.seconds = std::atof(argv[++i]);
        else if (arg == "--rounds" && more)
            options.rounds = std::max(1, std::atoi(argv[++i]));
        else if (arg == "--sustain-seconds" && more)
            options.sustainSeconds = std::atof(argv[++i]);
        else if (arg == "--out" && more)
            options.out = argv[++i];
        else if (arg == "--clients" && more)
            options.clients = parseList(argv[++i]);
        else if (arg == "--frames" && more)
            options.frames = parseList(argv[++i]);
        else if (arg == "--no-jack")
            options.jack = false;
        else if (arg == "--no-keeper")
            options.keeper = KeeperMode::Off;
        else if (arg == "--keeper" && more && keeperModeNamed(argv[i + 1]))
            options.keeper = *keeperModeNamed(argv[++i]);
        else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--rounds R] [--sustain-seconds T] [--out DIR] "
                         "[--clients 1,4,16] [--frames 64,256] [--no-jack] [--keeper auto|off|on]\n",
                         argv[0]);
            return 2;
        }
    }
    std::filesystem::create_directories(options.out);

    ServerHost host("ZAVO Bench Stopwatch");
    host.server().runSupport().setKeeperMode(options.keeper);
    OursOnSimulator ours(host);
    // The simulator's sine (a sin() per input sample on its clock thread) is the simulated
    // device's work, not the server's, and at 256 frames it was a quarter of our processor
    // time per cycle: the comparison streams silence.
    host.setSimulator("input", "silence");
    JackOnDummy jack(options.out + "/jack.log");
    std::map<std::tuple<int, int, int>, Series> series;  // (system, frames, clients)
    const std::vector<int> systems =
        options.jack ? std::vector<int>{kOurs, kJack, kRaw} : std::vector<int>{kOurs, kRaw};

    std::printf("compare_bench: %.0f s per system, period and N in %d batches; 48 kHz\n",
                options.seconds, options.rounds);
    std::fflush(stdout);
    int turn = 0;
    for (int round = 0; round < options.rounds; ++round) {
        for (int frames : options.frames) {
            for (int clients : options.clients) {
                for (size_t s = 0; s < systems.size(); ++s) {
                    const int system = systems[(s + turn) % systems.size()];
                    Series& target = series[{system, frames, clients}];
                    const double batch = options.seconds / options.rounds;
                    if (system == kOurs && !ours.run(frames, clients, batch, target)) return 1;
                    if (system == kJack && !jack.run(frames, clients, batch, target)) return 1;
                    if (system == kRaw) runRaw(frames, clients, batch, target);
                }
                ++turn;
                std::printf("  round %d, %d frames, %d clients done\n", round + 1, frames, clients);
                std::fflush(stdout);
            }
        }
    }

    // Long runs with 16 clients: late cycles and xruns, and the server's memory meanwhile.
    std::map<std::pair<int, int>, Series> sustained;  // (system, frames)
    Memory memory;
    if (options.sustainSeconds > 0) {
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

    // The table.
    std::ostringstream md;
    md << "# Cycle time: ours, JACK2 and the limit\n\n"
       << "48 kHz, N client processes each copying 2 inputs to 2 outputs; " << options.seconds
       << " s per system, period and N, in " << options.rounds << " alternating batches. "
       << "Cycle: from the start of the cycle until every client's output is handed back "
       << "(see docs/performance.md for how each system is timed). CPU: all processes of the "
       << "system together, per cycle.\n\n"
       << "| frames | N | system | median us | p99 us | CPU us/cycle | cycles | late | "
          "incomplete |\n|---|---|---|---|---|---|---|---|---|\n";
    std::ofstream dat(options.out + "/cycle_time.dat");
    dat << "# frames N ours_median ours_p99 jack_median jack_p99 raw_median raw_p99 memcpy "
           "ours_full_median ours_full_p99 ours_cpu jack_cpu raw_cpu\n";
    // Processor time per cycle of each system, beside the cycle times.
    std::ostringstream cpuTable;
    cpuTable << "\n## Processor time per cycle\n\n"
             << "All processes of each system together, from the kernel's processor-time clock of "
                "each process over the measured stretch, divided by its cycles. Ours: the server "
                "process (the simulator's clock thread and the processor keeper included) and "
                "its clients; JACK2: jackd and its clients; the limit: the pacing thread and "
                "its processes. The server's processor keeper: "
             << keeperModeName(options.keeper) << ".\n\n"
             << "| frames | N | ours us | of which the server process | JACK2 us | of which "
                "jackd | ours/JACK2 | limit us |\n|---|---|---|---|---|---|---|---|\n";
    std::vector<Target> targets;  // the ratios, printed last
    std::vector<Target> others;
    char line[512];
    std::printf("\n%-6s %3s %-12s %10s %10s %10s %8s %6s %6s\n", "frames", "N", "system",
                "median us", "p99 us", "CPU us", "cycles", "late", "incompl");
    for (int frames : options.frames) {
        for (int clients : options.clients) {
            Row rows[3];
            for (int system : systems) {
                rows[system] = rowOf(series[{system, frames, clients}]);
                const Row& r = rows[system];
                std::printf("%-6d %3d %-12s %10.1f %10.1f %10.1f %8llu %6llu %6llu\n", frames,
                            clients, kSystemNames[system], r.figures.median, r.figures.p99, r.cpuUs,
                            static_cast<unsigned long long>(r.cycles),
                            static_cast<unsigned long long>(r.late),
                            static_cast<unsigned long long>(r.missed));
                std::snprintf(line, sizeof line,
                              "| %d | %d | %s | %.1f | %.1f | %.1f | %llu | %llu | %llu |\n",
                              frames, clients, kSystemNames[system], r.figures.median,
                              r.figures.p99, r.cpuUs, static_cast<unsigned long long>(r.cycles),
                              static_cast<unsigned long long>(r.late),
                              static_cast<unsigned long long>(r.missed));
                md << line;
            }
            const Figures full = figuresOf(series[{kOurs, frames, clients}].fullSamples);
            std::printf("%-6d %3d %-12s %10.1f %10.1f\n", frames, clients, "ours, full",
                        full.median, full.p99);
            std::snprintf(line, sizeof line, "| %d | %d | %s | %.1f | %.1f | | | | |\n", frames,
                          clients, kOursFullName, full.median, full.p99);
            md << line;
            const double copy = memcpyMicros(frames, clients);
            std::printf("%-6d %3d %-12s %10.2f\n", frames, clients, "memcpy", copy);
            std::snprintf(line, sizeof line,
                          "| %d | %d | memcpy of the cycle's bytes | %.2f | | | | | |\n", frames,
                          clients, copy);
            md << line;
            dat << frames << ' ' << clients << ' ' << rows[kOurs].figures.median << ' '
                << rows[kOurs].figures.p99 << ' ' << rows[kJack].figures.median << ' '
                << rows[kJack].figures.p99 << ' ' << rows[kRaw].figures.median << ' '
                << rows[kRaw].figures.p99 << ' ' << copy << ' ' << full.median << ' ' << full.p99
                << ' ' << rows[kOurs].cpuUs << ' ' << rows[kJack].cpuUs << ' ' << rows[kRaw].cpuUs
                << '\n';
            const double cpuRatio =
                rows[kJack].cpuUs > 0 ? rows[kOurs].cpuUs / rows[kJack].cpuUs : 0;
            char jackCpu[64] = "- | -", ratio[32] = "-";
            if (options.jack) {
                std::snprintf(jackCpu, sizeof jackCpu, "%.1f | %.1f", rows[kJack].cpuUs,
                              rows[kJack].serverCpuUs);
                std::snprintf(ratio, sizeof ratio, "%.2f", cpuRatio);
            }
            std::snprintf(line, sizeof line, "| %d | %d | %.1f | %.1f | %s | %s | %.1f |\n",
                          frames, clients, rows[kOurs].cpuUs, rows[kOurs].serverCpuUs, jackCpu,
                          ratio, rows[kRaw].cpuUs);
            cpuTable << line;
            std::printf("%-6d %3d %-12s %10s\n", frames, clients, "CPU ours/JACK2", ratio);
            const std::string tag = "_n" + std::to_string(clients) + "_f" + std::to_string(frames);
            const Figures& o = rows[kOurs].figures;
            if (options.jack) {
                const Figures& j = rows[kJack].figures;
                targets.push_back({"ours_vs_jack_median" + tag, o.median / j.median, 0.8, true});
                targets.push_back({"ours_vs_jack_p99" + tag, o.p99 / j.p99, 1.0, true});
                targets.push_back({"ours_vs_jack_cpu" + tag, cpuRatio, 1.0, true});
            }
            targets.push_back(
                {"ours_vs_limit_median" + tag, full.median / rows[kRaw].figures.median, 1.5, true});
        }
        dat << "\n\n";
    }
    md << cpuTable.str();

    if (options.sustainSeconds > 0) {
        md << "\n## Sustained: 16 clients, " << options.sustainSeconds << " s per period\n\n"
           << "| frames | system | cycles | late cycles (ours) / xruns (JACK2) | of which "
              "overran (ours) | incomplete | median us | p99 us | max us |\n"
              "|---|---|---|---|---|---|---|---|---|\n";
        std::printf("\nsustained, 16 clients, %.0f s:\n", options.sustainSeconds);
        for (int frames : options.frames) {
            for (int system : systems) {
                if (system == kRaw) continue;
                const Row r = rowOf(sustained[{system, frames}]);
                // Ours tells a cycle the server held past its deadline from one the clock
                // woke a period late for (a stall of the machine).
                const std::string overran =
                    system == kOurs ? std::to_string(r.overran) : std::string("-");
                std::snprintf(line, sizeof line,
                              "| %d | %s | %llu | %llu | %s | %llu | %.1f | %.1f | %.1f |\n",
                              frames, kSystemNames[system],
                              static_cast<unsigned long long>(r.cycles),
                              static_cast<unsigned long long>(r.late), overran.c_str(),
                              static_cast<unsigned long long>(r.missed), r.figures.median,
                              r.figures.p99, r.figures.max);
                md << line;
                std::printf(
                    "  %d frames %-6s cycles %llu, %s %llu (overran %s), incomplete %llu, "
                    "median %.1f us, p99 %.1f us, max %.1f us\n",
                    frames, kSystemNames[system], static_cast<unsigned long long>(r.cycles),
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

    targets.insert(targets.begin(), others.begin(), others.end());
    md << "\n## Targets\n\n```\n";
    for (const Target& t : targets) {
        const bool ok = t.atMost ? t.measured <= t.bound : t.measured >= t.bound;
        std::snprintf(line, sizeof line, "target %s %.3f %.3g %s\n", t.name.c_str(), t.measured,
                      t.bound, ok ? "ok" : "miss");
        md << line;
    }
    md << "```\n";
    std::ofstream(options.out + "/results.md") << md.str();

    // The plot, one column per period: above, median cycle time against N with p99 as the
    // bar's top; below, processor time per cycle against N.
    std::ofstream gp(options.out + "/cycle_time.gp");
    gp << "set terminal pngcairo size 1100,900 font ',10'\n"
       << "set output '" << options.out << "/cycle_time.png'\n"
       << "set multiplot layout 2," << options.frames.size() << "\n"
       << "set logscale x 2\nset xrange [0.7:24]\nset xtics (1,4,16)\n"
       << "set xlabel 'client processes N'\nset ylabel 'cycle time, us (median, bar to p99)'\n"
       << "set key top left\nset grid\n";
    for (size_t f = 0; f < options.frames.size(); ++f) {
        gp << "set title '" << options.frames[f] << " frames at 48 kHz'\n"
           << "plot '" << options.out << "/cycle_time.dat' index " << f
           << " using 2:3:3:4 with yerrorlines lw 2 title 'ours', "
           << "'' index " << f << " using ($2*1.04):5:5:6 with yerrorlines lw 2 title 'JACK2', "
           << "'' index " << f
           << " using ($2*0.96):7:7:8 with yerrorlines lw 2 title 'raw fan-out (limit)', "
           << "'' index " << f
           << " using ($2*1.08):10:10:11 with yerrorlines lw 1 dt 2 title 'ours, to "
              "output-ready'\n";
    }
    gp << "set ylabel 'processor time per cycle, us (all processes)'\nset yrange [0:*]\n";
    for (size_t f = 0; f < options.frames.size(); ++f) {
        gp << "set title '" << options.frames[f] << " frames at 48 kHz: processor time'\n"
           << "plot '" << options.out << "/cycle_time.dat' index " << f
           << " using 2:12 with linespoints lw 2 title 'ours (server and clients)', "
           << "'' index " << f << " using 2:13 with linespoints lw 2 title 'JACK2 (jackd and "
           << "clients)', "
           << "'' index " << f << " using 2:14 with linespoints lw 2 title 'raw fan-out (limit)'\n";
    }
    gp << "unset multiplot\n";

    std::printf("\nwrote %s/results.md, cycle_time.dat and cycle_time.gp\n", options.out.c_str());
    printTargets(targets);
    return 0;
}
