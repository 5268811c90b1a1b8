// Sustained streaming: the server in this process with the simulator's own clock at 48 kHz
// and 16 client processes copying 2 inputs to 2 outputs, for a while at each period; prints
// the simulator's statistics (late cycles above all) and the server process's resident
// memory while the 16 clients stream. Beside the simulator's clock an idle timer thread at the
// same priority and period counts the machine's own stalls: its wake-ups a period late are
// cycles that no host could have made on time.
//
//   sustain_bench [--seconds S] [--frames 256,64] [--clients N] [--no-keeper]
//   (S default 60; the last option is an experiment: the simulator's clock thread is put
//   back to SCHED_FIFO 70 after every buffer switch, which restores the priority it saved)

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/command_line.h"
#include "bench/support/accounting.h"
#include "bench/support/ours_on_simulator.h"
#include "bench/support/server_host.h"
#include "bench/support/statistics.h"
#include "bench/support/targets.h"
#include "bench/support/timing.h"
#include "protocol/protocol.h"

using namespace zavo;
using namespace zavo::bench;

namespace {

class StallWatcher {
public:
    explicit StallWatcher(double periodNs) : thread_([this, periodNs] { run(periodNs); }) {}
    ~StallWatcher() {
        stop_.store(true);
        thread_.join();
    }
    uint64_t late() const { return late_.load(); }
    double maxLateMs() const { return static_cast<double>(maxLateNs_.load()) / 1e6; }

private:
    void run(double period) {
        realtimeThread(70);  // the simulator clock's priority in these runs
        const int64_t base = monotonicNs();
        for (int64_t n = 1; !stop_.load(std::memory_order_relaxed); ++n) {
            const int64_t deadline = base + std::llround(static_cast<double>(n) * period);
            sleepUntilNs(deadline);
            const int64_t lateNs = monotonicNs() - deadline;
            if (lateNs > maxLateNs_.load(std::memory_order_relaxed)) maxLateNs_.store(lateNs);
            // As the simulator's clock does: the deadlines passed meanwhile are dropped.
            const auto behind = static_cast<int64_t>(static_cast<double>(lateNs) / period);
            if (behind >= 1) {
                late_.fetch_add(1);
                n += behind;
            }
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> late_{0};
    std::atomic<int64_t> maxLateNs_{0};
    std::thread thread_;
};

}  // namespace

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
            periods = parseList(argv[i + 1]);
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--frames 256,64] [--clients N] [--no-keeper]\n",
                         argv[0]);
            return 2;
        }
    }
    ServerHost host("ZAVO Bench Stopwatch");
    host.server().runSupport().keeper().setEnabled(keeper);
    OursOnSimulator ours(host);
    std::vector<Target> targets;
    Memory memory;
    for (int frames : periods) {
        Series series;
        uint64_t stalls = 0;
        double longestStallMs = 0;
        {
            StallWatcher watcher(frames * 1e9 / 48000);
            if (!ours.run(frames, clients, seconds, series, [&] { memory = residentMemory(); }))
                return 1;
            stalls = watcher.late();
            longestStallMs = watcher.maxLateMs();
        }
        const Figures full = figuresOf(series.fullSamples);
        std::printf("%d clients, %d frames at 48 kHz, %.0f s measured (after a 1.5 s warm-up):\n",
                    clients, frames, series.seconds);
        std::printf("  simulator statistics for the whole run:");
        for (const char* key : {"cycles", "late", "overran", "skipped", "notices"})
            std::printf(" %s %lld", key, static_cast<long long>(ours.statistic(key)));
        std::printf(
            "\n  measured stretch: cycles %llu, late %llu, cycle median %.1f us, p99 %.1f "
            "us, max %.1f us (buffer-switch call to output-ready)\n",
            static_cast<unsigned long long>(series.cycles),
            static_cast<unsigned long long>(series.late), full.median, full.p99, full.max);
        std::printf(
            "  an idle timer at the clock's priority and period, over the same run: woke a "
            "period or more late %llu times, the latest by %.1f ms\n",
            static_cast<unsigned long long>(stalls), longestStallMs);
        std::printf(
            "  server process memory while streaming: anonymous %.1f MiB, file %.1f MiB, "
            "shared %.1f MiB\n",
            memory.anonMiB, memory.fileMiB, memory.shmemMiB);
        std::fflush(stdout);
        // Zero late cycles is the target at 256 frames; at 64 frames on a shared machine the
        // comparison with JACK2's xruns (compare-jack) is the judge.
        if (frames == 256) {
            const int64_t late = ours.statistic("late");
            targets.push_back({"sustained_late_f256", double(late), 0, true});
        }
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
