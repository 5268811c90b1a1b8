// How much of the others' audio goes on while one client hangs: its process lives and holds
// its slot lock, but its audio thread stops answering (stopped with SIGSTOP). A server in
// this process drives the bundled simulator; "steady" plays 0.25 on output 0, the victim 0.5
// on output 1. Every buffer cycle is timed at the driver's entry point, and once the next
// switch has returned (the previous hand-over is over by then) the half the cycle handed to
// the device is read and marked, so that a half never handed over shows. For each hang, in
// both ways of
// collecting output, it prints how many cycles were due while the victim was stopped, how
// many the device got, how many of those carried the steady client's output (complete for
// the others), and how many cycles passed from the hang's start to the first complete one.
// Prints figures; decides nothing.
//
//   hang_recovery_bench [HANGS PER MODE] [HANG MS] [BUFFER FRAMES]   (default 5, 1000, 256)

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "drivers/zavo_driver.h"
#include "host/channel_format.h"
#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/server_scene.h"

namespace {

using namespace std::chrono_literals;
using zavo::bench::monotonicNs;
using zavo::test::ChildOptions;
using zavo::test::ChildProcess;

constexpr int kRate = 48000;

// When each buffer switch was called, and whether its output carried the steady client's.
constexpr size_t kMaxCycles = 1 << 20;
std::vector<int64_t> entries(kMaxCycles);
std::vector<char> complete(kMaxCycles);
std::atomic<size_t> cycleCount{0};
zavo::DriverCallbacks original;
zavo::ZavoServer* server = nullptr;
constexpr float kNotHandedOver = -1.0f;

zavo::TimeInfoRecord* timedSwitch(zavo::TimeInfoRecord* time, int32_t index, int32_t flag) {
    const size_t n = cycleCount.load(std::memory_order_relaxed);
    if (n < kMaxCycles) entries[n] = monotonicNs();
    zavo::TimeInfoRecord* result = original.onBufferSwitchTimeInfo(time, index, flag);
    // The previous switch's half (output 0, 32-bit float): what the device plays for it.
    auto* out = static_cast<float*>(server->cycle().layout().outputFormat(0).buffers[1 - (index & 1)]);
    if (n > 0 && n - 1 < kMaxCycles && out != nullptr) {
        complete[n - 1] = out[0] == 0.25f;
        out[0] = kNotHandedOver;
    }
    cycleCount.store(n + 1, std::memory_order_release);
    return result;
}

struct Hang {
    int64_t from, to;  // SIGSTOP .. SIGCONT
};

struct Outcome {
    double due = 0;     // cycles the device should have had while the victim was stopped
    int got = 0;        // buffer switches while it was stopped
    int complete = 0;   // of those, the ones whose output carried the steady client's
    int toFirst = -1;   // switches from the hang's start to the first complete one
};

std::vector<std::string> playing(const std::string& name, const char* channel, const char* value) {
    return {ZAVO_TEST_CLIENT, "--name", name,  "--no-start", "attach", "channels",
            "-",              channel,  "output", value,     "start",  "keep"};
}

}  // namespace

int main(int argc, char** argv) {
    const int hangs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const int hangMs = argc > 2 ? std::max(50, std::atoi(argv[2])) : 1000;
    const int frames = argc > 3 ? std::clamp(std::atoi(argv[3]), 32, 8192) : 256;
    const double periodNs = 1e9 * frames / kRate;

    zavo::test::ServerScene scene("hang-bench");
    scene.registerSimulator();
    scene.setSetting("bufferSize", frames);
    scene.setSetting("sampleType", 19);  // 32-bit float

    original = zavo::hostEntryPoints();
    zavo::DriverCallbacks timed = original;
    timed.onBufferSwitchTimeInfo = timedSwitch;
    scene.takeServerRole();  // the log is kept, and not printed
    server = new zavo::ZavoServer("ZAVO Simulator", 0, zavo::KeeperMode::Off, timed);

    std::printf("%d hangs of %d ms per mode, %d frames at %d Hz (period %.2f ms)\n", hangs,
                hangMs, frames, kRate, periodNs / 1e6);
    for (int replyThread : {0, 1}) {
        scene.setSetting("outputReady", replyThread);
        cycleCount.store(0);
        auto steady = std::make_unique<ChildProcess>(playing("steady", "0", "0.25"),
                                                     ChildOptions::conversation());
        auto victim = std::make_unique<ChildProcess>(playing("victim", "1", "0.5"),
                                                     ChildOptions::conversation());
        steady->expect("start", 10000);
        victim->expect("start", 10000);
        std::vector<Hang> stops;
        for (int h = 0; h < hangs; ++h) {
            std::this_thread::sleep_for(500ms);
            const int64_t from = monotonicNs();
            ::kill(victim->pid(), SIGSTOP);
            std::this_thread::sleep_for(std::chrono::milliseconds(hangMs));
            const int64_t to = monotonicNs();
            ::kill(victim->pid(), SIGCONT);
            stops.push_back({from, to});
        }
        std::this_thread::sleep_for(500ms);
        steady->closeInput();
        victim->closeInput();
        steady->wait();
        victim->wait();
        const auto closedBy = std::chrono::steady_clock::now() + 10s;
        while (server->driver().loaded() && std::chrono::steady_clock::now() < closedBy)
            std::this_thread::sleep_for(10ms);

        const size_t cycles = std::min(cycleCount.load(), kMaxCycles);
        std::printf("%s\n", replyThread ? "reply thread collects (output-ready notices)"
                                        : "buffer switch waits for the replies");
        Outcome total;
        for (size_t h = 0; h < stops.size(); ++h) {
            Outcome o;
            o.due = (stops[h].to - stops[h].from) / periodNs;
            for (size_t k = 0; k < cycles; ++k) {
                if (entries[k] < stops[h].from || entries[k] >= stops[h].to) continue;
                ++o.got;
                if (complete[k] != 0) {
                    ++o.complete;
                    if (o.toFirst < 0) o.toFirst = o.got - 1;
                }
            }
            std::printf("  hang %zu: %6.0f cycles due, %5d switches, %5d complete for the "
                        "others (%5.1f%% of due), first complete after %d\n",
                        h + 1, o.due, o.got, o.complete, 100.0 * o.complete / o.due, o.toFirst);
            total.due += o.due;
            total.got += o.got;
            total.complete += o.complete;
        }
        std::printf("  all:    %6.0f cycles due, %5d switches, %5d complete for the others "
                    "(%5.1f%% of due)\n",
                    total.due, total.got, total.complete, 100.0 * total.complete / total.due);
    }
    delete server;
    return 0;
}
