// Sustained streaming: the server in this process with the simulator's own clock at 48 kHz
// and 16 client processes copying 2 inputs to 2 outputs, for a while at each period; prints
// the simulator's statistics (late cycles above all) and the server process's resident
// memory while the 16 clients stream.
//
//   sustain_bench [--seconds S] [--frames 256,64] [--clients N] [--no-keeper]
//   (S default 60; the last option is an experiment: the simulator's clock thread is put
//   back to SCHED_FIFO 70 after every buffer switch, which restores the priority it saved)

#include <sstream>

#include "bench_harness.h"
#include "bench_util.h"

using namespace zavo;
using namespace zavo::bench;

int main(int argc, char** argv) {
    double seconds = 60;
    int clients = 16;
    std::vector<int> periods = {256, 64};
    bool keeper = true;
    for (int i = 1; i < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--no-keeper") {
            keeper = false;
            --i;
        } else if (i + 1 >= argc) {
            std::fprintf(stderr, "%s: %s needs a value\n", argv[0], arg.c_str());
            return 2;
        } else if (arg == "--seconds") {
            seconds = std::atof(argv[i + 1]);
        } else if (arg == "--clients") {
            clients = std::clamp(std::atoi(argv[i + 1]), 1, kMaxClients);
        } else if (arg == "--frames") {
            periods.clear();
            std::stringstream s(argv[i + 1]);
            std::string item;
            while (std::getline(s, item, ',')) periods.push_back(std::atoi(item.c_str()));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--frames 256,64] [--clients N] [--no-keeper]\n",
                         argv[0]);
            return 2;
        }
    }
    ServerHost host(ZAVO_SIMULATOR_LIBRARY, ZAVO_BENCH_DRIVER_LIBRARY, "ZAVO Bench Stopwatch");
    host.server().processorKeeper().setEnabled(keeper);
    OursOnSimulator ours(host);
    std::vector<Target> targets;
    Memory memory;
    for (int frames : periods) {
        Series series;
        if (!ours.run(frames, clients, seconds, series, [&] { memory = residentMemory(); }))
            return 1;
        const Figures full = figuresOf(series.fullSamples);
        std::printf("%d clients, %d frames at 48 kHz, %.0f s measured (after a 1.5 s warm-up):\n",
                    clients, frames, series.seconds);
        std::printf("  simulator statistics for the whole run:");
        for (const char* key : {"cycles", "late", "skipped", "notices"})
            std::printf(" %s %lld", key,
                        static_cast<long long>(host.simulatorStatistic(ours.statsPath(), key)));
        std::printf(
            "\n  measured stretch: cycles %llu, late %llu, cycle median %.1f us, p99 %.1f "
            "us, max %.1f us (buffer-switch call to output-ready)\n",
            static_cast<unsigned long long>(series.cycles),
            static_cast<unsigned long long>(series.late), full.median, full.p99, full.max);
        std::printf(
            "  server process memory while streaming: anonymous %.1f MiB, file %.1f MiB, "
            "shared %.1f MiB\n",
            memory.anonMiB, memory.fileMiB, memory.shmemMiB);
        std::fflush(stdout);
        const int64_t late = host.simulatorStatistic(ours.statsPath(), "late");
        targets.push_back({"sustained_late_f" + std::to_string(frames), double(late), 0, true});
    }
    // The region and the event pages count as shared memory and are left out. The mix
    // buffer's touched pages and this program's own buffers are counted, so the figure
    // overstates the server's own memory.
    const double beyond = memory.anonMiB + memory.fileMiB;
    std::printf("resident beyond the shared region (mix buffer included): %.1f MiB\n", beyond);
    targets.push_back({"server_memory_mib", beyond, 64, true});
    printTargets(targets);
    return 0;
}
