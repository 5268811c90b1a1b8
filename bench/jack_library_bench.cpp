// The JACK client library's cost: the same JACK program (jack_bench_client, which copies its
// 2 inputs to 2 outputs between the capture and playback ports, the work of
// jack_simple_client) through zavo-jack, against the same work as a plain library client
// (bench_client) and against the JACK program on jackd with its dummy backend.
//
//   ours, library   the server in this process on the simulator at 48 kHz, N bench_client
//   ours, zavo-jack the same server, N jack_bench_client through zavo-jack
//   JACK2           jackd -d dummy at the same rate and period, N jack_bench_client
//
// A cycle is timed from its start (ours: the simulator's buffer-switch call; JACK2: the
// driver thread's return from its period sleep) to the last client's output written; the
// processor time per cycle counts the server's (or jackd's) process and the clients. Each
// (period, N) runs the three in batches whose order rotates, so that the shared machine's
// drift hits all of them.
//
//   jack_library_bench [--seconds S] [--rounds R] [--frames 64,256] [--clients 1,4]
//   S: measuring time of each (way, period, N), split into R batches; default 6 and 3.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/jack_on_dummy.h"
#include "bench/support/ours_on_simulator.h"
#include "bench/support/server_host.h"
#include "bench/support/statistics.h"
#include "bench/support/targets.h"

using namespace zavo;
using namespace zavo::bench;

namespace {

enum Way { kLibrary, kJackLibrary, kJack2, kWays };
const char* const kWayNames[] = {"ours, library client", "ours, zavo-jack", "JACK2, jackd dummy"};

}  // namespace

int main(int argc, char** argv) {
    double seconds = 6;
    int rounds = 3;
    std::vector<int> periods = {64, 256};
    std::vector<int> counts = {1, 4};
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", argv[0], arg.c_str());
            return 2;
        }
        if (arg == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (arg == "--rounds") {
            rounds = std::max(1, std::atoi(argv[i + 1]));
        } else if (arg == "--frames") {
            periods = parseList(argv[i + 1]);
        } else if (arg == "--clients") {
            counts = parseList(argv[i + 1]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--rounds R] [--frames 64,256] [--clients 1,4]\n",
                         argv[0]);
            return 2;
        }
    }
    ServerHost host("ZAVO Bench Stopwatch");
    OursOnSimulator ours(host);
    JackOnDummy jack2("jack_library_bench.log");
    const std::vector<std::string> throughZavo = {ZAVO_JACK_TOOL, ZAVO_JACK_CLIENT};
    std::vector<Target> targets;
    std::printf("| frames | N | way | median us | p99 us | CPU us/cycle | cycles | incomplete |\n"
                "|---|---|---|---|---|---|---|---|\n");
    for (int frames : periods)
        for (int clients : counts) {
            Series series[kWays];
            const double batch = seconds / rounds;
            for (int round = 0; round < rounds; ++round)
                for (int k = 0; k < kWays; ++k) {
                    const int way = (round + k) % kWays;
                    bool ok = true;
                    if (way == kLibrary) ok = ours.run(frames, clients, batch, series[way]);
                    if (way == kJackLibrary)
                        ok = ours.run(frames, clients, batch, series[way], {}, throughZavo);
                    if (way == kJack2) ok = jack2.run(frames, clients, batch, series[way]);
                    if (!ok) return 1;
                }
            Figures figures[kWays];
            double cpuUs[kWays];
            for (int way = 0; way < kWays; ++way) {
                figures[way] = figuresOf(series[way].samples);
                cpuUs[way] = series[way].cycles > 0 ? series[way].cpuNs / 1000.0 / series[way].cycles : 0;
                std::printf("| %d | %d | %s | %.1f | %.1f | %.1f | %llu | %llu |\n", frames, clients,
                            kWayNames[way], figures[way].median, figures[way].p99, cpuUs[way],
                            static_cast<unsigned long long>(series[way].cycles),
                            static_cast<unsigned long long>(series[way].missed));
            }
            const std::string at = std::to_string(frames) + "f-" + std::to_string(clients) + "c";
            const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0; };
            targets.push_back({"zavo-jack/library-median-" + at,
                               ratio(figures[kJackLibrary].median, figures[kLibrary].median), 1.10, true});
            targets.push_back({"zavo-jack/library-p99-" + at,
                               ratio(figures[kJackLibrary].p99, figures[kLibrary].p99), 1.10, true});
            targets.push_back({"zavo-jack/library-cpu-" + at, ratio(cpuUs[kJackLibrary], cpuUs[kLibrary]),
                               1.10, true});
            targets.push_back({"zavo-jack/JACK2-median-" + at,
                               ratio(figures[kJackLibrary].median, figures[kJack2].median), 1.0, true});
            targets.push_back({"zavo-jack/JACK2-p99-" + at,
                               ratio(figures[kJackLibrary].p99, figures[kJack2].p99), 1.0, true});
            targets.push_back({"zavo-jack/JACK2-cpu-" + at, ratio(cpuUs[kJackLibrary], cpuUs[kJack2]),
                               1.0, true});
            std::fflush(stdout);
        }
    printTargets(targets);
    return 0;
}
