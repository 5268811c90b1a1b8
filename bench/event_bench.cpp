// Cross-process cost of the event layer, next to bare futexes doing the same work.
//
//   round trip: A sets X, B wakes and sets Y, A wakes.
//   fan-out 16: A sets one event for each of 16 processes; each wakes, counts itself in a
//               shared counter and sets the one shared reply event; A waits on the reply
//               event until the counter says all 16 answered (the server's process cycle).
//
// The baselines run the same protocol on raw futex words (store + FUTEX_WAKE, CAS +
// FUTEX_WAIT). Short batches of ours and raw alternate, in changing order, so machine drift
// and other load hit both alike; the same processes serve both.
//
//   event_bench [--rounds N] [--seconds S] [--iterations N] [--fanout-iterations N]

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "bench/support/raw_fanout.h"
#include "bench/support/statistics.h"
#include "bench/support/targets.h"
#include "platform/object_names.h"
#include "platform/signal.h"

namespace {

using zavo::bench::Figures;
using zavo::bench::figuresOf;
using zavo::median;
using zavo::bench::rawSet;
using zavo::bench::rawWait;
using Clock = std::chrono::steady_clock;
constexpr int kFanout = 16;

// Everything the processes share besides the named events; one cache line per word.
struct alignas(64) Line {
    uint32_t value;
};
struct Shared {
    Line rawX, rawY, rawReply, rawCounter, oursCounter;
    Line rawEvent[kFanout];
};

// ---- The run ---------------------------------------------------------------------------
// Every process follows the same list of batches. The same echo process and the same 16
// clients serve ours and raw alike, so neither side gets a luckier placement on the CPUs.

enum class Kind { OursTrip, RawTrip, OursFan, RawFan };

struct Batch {
    Kind kind;
    int count;
};

using Samples = std::vector<double>;  // microseconds

double micros(Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count();
}

std::string fanEventName(int index) {
    return "F" + std::to_string(index);
}

[[noreturn]] void echo(Shared* shared, const std::vector<Batch>& batches) {
    const zavo::EventHandle x = zavo::Signal::createEvent("X");
    const zavo::EventHandle y = zavo::Signal::createEvent("Y");
    if (x == zavo::kNoEvent || y == zavo::kNoEvent) {
        _exit(1);
    }
    for (const Batch& batch : batches) {
        for (int i = 0; i < batch.count; ++i) {
            if (batch.kind == Kind::OursTrip) {
                zavo::Signal::signalAndWait(x, zavo::kInfinite);
                zavo::Signal::signal(y);
            } else if (batch.kind == Kind::RawTrip) {
                rawWait(&shared->rawX.value);
                rawSet(&shared->rawY.value);
            }
        }
    }
    _exit(0);
}

[[noreturn]] void fanClient(Shared* shared, const std::vector<Batch>& batches, int index) {
    const zavo::EventHandle request = zavo::Signal::createEvent(fanEventName(index));
    const zavo::EventHandle reply = zavo::Signal::createEvent("R");
    if (request == zavo::kNoEvent || reply == zavo::kNoEvent) {
        _exit(1);
    }
    std::atomic_ref<uint32_t> oursCounter(shared->oursCounter.value);
    std::atomic_ref<uint32_t> rawCounter(shared->rawCounter.value);
    for (const Batch& batch : batches) {
        for (int i = 0; i < batch.count; ++i) {
            if (batch.kind == Kind::OursFan) {
                zavo::Signal::signalAndWait(request, zavo::kInfinite);
                oursCounter.fetch_add(1, std::memory_order_acq_rel);
                zavo::Signal::signal(reply);
            } else if (batch.kind == Kind::RawFan) {
                rawWait(&shared->rawEvent[index].value);
                rawCounter.fetch_add(1, std::memory_order_acq_rel);
                rawSet(&shared->rawReply.value);
            }
        }
    }
    _exit(0);
}

template <typename Body>
pid_t spawn(Body body) {
    const pid_t pid = fork();
    if (pid == 0) {
        body();
        _exit(0);
    }
    return pid;
}

struct Bench {
    Shared* shared;
    zavo::EventHandle x, y, reply;
    zavo::EventHandle fan[kFanout];

    void run(const Batch& batch, Samples& out) {
        for (int i = 0; i < batch.count; ++i) {
            const auto t0 = Clock::now();
            switch (batch.kind) {
                case Kind::OursTrip:
                    zavo::Signal::signal(x);
                    zavo::Signal::signalAndWait(y, zavo::kInfinite);
                    break;
                case Kind::RawTrip:
                    rawSet(&shared->rawX.value);
                    rawWait(&shared->rawY.value);
                    break;
                case Kind::OursFan:
                    oursFanout();
                    break;
                case Kind::RawFan:
                    rawFanout();
                    break;
            }
            out.push_back(micros(Clock::now() - t0));
        }
    }

    // The server's cycle: wake every client, then wait on the one reply event until the
    // shared counter says all have answered.
    void oursFanout() {
        std::atomic_ref<uint32_t> counter(shared->oursCounter.value);
        for (const zavo::EventHandle event : fan) {
            zavo::Signal::signal(event);
        }
        while (counter.load(std::memory_order_acquire) < kFanout) {
            zavo::Signal::signalAndWait(reply, zavo::kInfinite);
        }
        counter.fetch_sub(kFanout, std::memory_order_relaxed);
    }

    void rawFanout() {
        std::atomic_ref<uint32_t> counter(shared->rawCounter.value);
        for (Line& event : shared->rawEvent) {
            rawSet(&event.value);
        }
        while (counter.load(std::memory_order_acquire) < kFanout) {
            rawWait(&shared->rawReply.value);
        }
        counter.fetch_sub(kFanout, std::memory_order_relaxed);
    }
};

struct Options {
    int rounds = 300;
    double seconds = 25;
    int iterations = 500;
    int fanoutIterations = 50;
};

bool parse(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) {
            return false;
        }
        const char* value = argv[++i];
        if (arg == "--rounds") {
            options.rounds = std::max(1, std::atoi(value));
        } else if (arg == "--seconds") {
            options.seconds = std::atof(value);
        } else if (arg == "--iterations") {
            options.iterations = std::max(1, std::atoi(value));
        } else if (arg == "--fanout-iterations") {
            options.fanoutIterations = std::max(1, std::atoi(value));
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!parse(argc, argv, options)) {
        std::fprintf(stderr,
                     "usage: %s [--rounds N] [--seconds S] [--iterations N] "
                     "[--fanout-iterations N]\n",
                     argv[0]);
        return 2;
    }
    // Own namespace: never meet a running server's events.
    const std::string ns = "bench" + std::to_string(getpid());
    setenv("ZAVO_NAMESPACE", ns.c_str(), 1);

    void* area =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        std::perror("mmap");
        return 1;
    }
    auto* shared = new (area) Shared{};

    Bench bench{shared,
                zavo::Signal::createEvent("X"),
                zavo::Signal::createEvent("Y"),
                zavo::Signal::createEvent("R"),
                {}};
    for (int i = 0; i < kFanout; ++i) {
        bench.fan[i] = zavo::Signal::createEvent(fanEventName(i));
    }
    if (bench.x == zavo::kNoEvent || bench.y == zavo::kNoEvent || bench.reply == zavo::kNoEvent) {
        std::fprintf(stderr, "cannot create events\n");
        return 1;
    }

    // Warm-up (first touches, page faults, processes finding their CPUs), then rounds
    // whose order alternates.
    std::vector<Batch> batches = {
        {Kind::OursTrip, 500}, {Kind::RawTrip, 500}, {Kind::OursFan, 50}, {Kind::RawFan, 50}};
    const std::size_t warmUpBatches = batches.size();
    for (int round = 0; round < options.rounds; ++round) {
        const int n = options.iterations;
        const int f = options.fanoutIterations;
        if (round % 2 == 0) {
            batches.insert(
                batches.end(),
                {{Kind::OursTrip, n}, {Kind::RawTrip, n}, {Kind::RawFan, f}, {Kind::OursFan, f}});
        } else {
            batches.insert(
                batches.end(),
                {{Kind::RawTrip, n}, {Kind::OursTrip, n}, {Kind::OursFan, f}, {Kind::RawFan, f}});
        }
    }

    std::vector<pid_t> children;
    children.push_back(spawn([&] { echo(shared, batches); }));
    for (int i = 0; i < kFanout; ++i) {
        children.push_back(spawn([&, i] { fanClient(shared, batches, i); }));
    }

    Samples samples[4];
    // Per round, ours' median over raw's of the neighbouring batch: drift cancels out.
    std::vector<double> pairedTrip, pairedFan;
    const auto begin = Clock::now();
    int rounds = 0;
    for (std::size_t b = 0; b < batches.size(); b += 4) {
        if (b > warmUpBatches &&
            std::chrono::duration<double>(Clock::now() - begin).count() > options.seconds) {
            break;
        }
        Samples batchSamples[4];
        for (std::size_t k = b; k < b + 4; ++k) {
            bench.run(batches[k], batchSamples[static_cast<int>(batches[k].kind)]);
        }
        if (b < warmUpBatches) {
            continue;
        }
        ++rounds;
        for (int kind = 0; kind < 4; ++kind) {
            samples[kind].insert(samples[kind].end(), batchSamples[kind].begin(),
                                 batchSamples[kind].end());
        }
        pairedTrip.push_back(median(batchSamples[0]) / median(batchSamples[1]));
        pairedFan.push_back(median(batchSamples[2]) / median(batchSamples[3]));
    }
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();

    // The children still wait for batches that won't come when the time ran out.
    for (const pid_t child : children) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (const char* base : {"X", "Y", "R"}) {
        shm_unlink(zavo::eventObjectName(base)->c_str());
    }
    for (int i = 0; i < kFanout; ++i) {
        shm_unlink(zavo::eventObjectName(fanEventName(i))->c_str());
    }

    const Samples& oursTrip = samples[0];
    const Samples& rawTrip = samples[1];
    const Samples& oursFan = samples[2];
    const Samples& rawFan = samples[3];
    const Figures ot = figuresOf(oursTrip), rt = figuresOf(rawTrip);
    const Figures of = figuresOf(oursFan), rf = figuresOf(rawFan);
    std::printf("event_bench: %d rounds in %.1f s, %zu round trips and %zu fan-outs per side\n",
                rounds, elapsed, oursTrip.size(), oursFan.size());
    std::printf("%-22s %12s %12s\n", "", "median us", "p99 us");
    std::printf("%-22s %12.2f %12.2f\n", "round trip, events", ot.median, ot.p99);
    std::printf("%-22s %12.2f %12.2f\n", "round trip, raw futex", rt.median, rt.p99);
    std::printf("%-22s %12.2f %12.2f\n", "fan-out 16, events", of.median, of.p99);
    std::printf("%-22s %12.2f %12.2f\n", "fan-out 16, raw futex", rf.median, rf.p99);
    std::printf("median of per-round ratios: round trip %.3f, fan-out %.3f\n",
                figuresOf(pairedTrip).median, figuresOf(pairedFan).median);
    zavo::bench::printTargets({{"event_roundtrip_median_ratio", ot.median / rt.median, 1.3, true},
                               {"event_roundtrip_p99_ratio", ot.p99 / rt.p99, 1.3, true},
                               {"fanout16_median_ratio", of.median / rf.median, 1.3, true},
                               {"fanout16_p99_ratio", of.p99 / rf.p99, 1.3, true}});
    return 0;
}
