// How long the others' audio stays broken after a client's process is killed, in both ways
// of collecting output. A server in this process drives the bundled simulator; one client
// plays on, a second one is killed with SIGKILL, again and again. Every buffer cycle is
// timed at the driver's entry point. A cycle is held by the dead client when it still awaited
// its reply on returning (buffer switch waiting) or when the next cycle began (reply
// thread); the audio is whole again from the cycle after the last one held. Cycles broken
// for any reason (a reply late, a deadline skipped by a stalled machine) are counted beside.
// Prints figures; decides nothing.
//
//   kill_recovery_bench [KILLS PER MODE]   (default 10)

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/statistics.h"
#include "bench/support/timing.h"
#include "drivers/zavo_driver.h"
#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/server_scene.h"

namespace {

using namespace std::chrono_literals;
using zavo::bench::monotonicNs;
using zavo::test::ChildOptions;
using zavo::test::ChildProcess;

constexpr int kBufferFrames = 256;
constexpr int kRate = 48000;
constexpr int64_t kPeriodNs = int64_t{1000000000} * kBufferFrames / kRate;

// One buffer cycle as the driver's entry point saw it.
struct Cycle {
    int64_t deadline;        // the simulator's time stamp of the cycle
    int64_t entry;           // when the buffer switch was called
    int64_t exit;            // when it returned
    uint32_t awaitedAtEntry;  // slots whose reply to the previous cycle is still missing
    uint32_t awaitedAtExit;
};

constexpr size_t kMaxCycles = 1 << 17;
Cycle cycles[kMaxCycles];
std::atomic<size_t> cycleCount{0};
zavo::DriverCallbacks original;
zavo::ZavoServer* server = nullptr;
const zavo::test::LogCapture* serverLog = nullptr;

zavo::TimeInfoRecord* timedSwitch(zavo::TimeInfoRecord* time, int32_t index, int32_t flag) {
    const size_t n = cycleCount.load(std::memory_order_relaxed);
    Cycle& c = cycles[n % kMaxCycles];
    c.entry = monotonicNs();
    c.deadline =
        time != nullptr ? (int64_t{time->systemTime.high} << 32 | time->systemTime.low) : c.entry;
    c.awaitedAtEntry = server->cycle().awaitedSlots();
    zavo::TimeInfoRecord* result = original.onBufferSwitchTimeInfo(time, index, flag);
    c.awaitedAtExit = server->cycle().awaitedSlots();
    c.exit = monotonicNs();
    cycleCount.store(n + 1, std::memory_order_release);
    return result;
}

struct Outcome {
    double detectedMs;   // kill to "!!!LOST CONNECTION"
    double recoveredMs;  // kill to the deadline of the first cycle after the last one that
                         // still awaited the killed client
    int held;            // cycles that awaited the killed client in vain
    int broken;          // cycles not whole after the kill, for any reason (machine stalls too)
};

// Whether cycle i awaited one of `slots` in vain: the buffer switch returned without its
// reply, or overran its period while the server still took the slot for alive (entered
// before `until`: once the server knows the client is dead it neither wakes nor awaits it),
// when the buffer switch waits; or the next cycle began without it, with the reply thread.
bool awaitedInVain(size_t i, bool replyThread, uint32_t slots,
                   int64_t until = std::numeric_limits<int64_t>::max()) {
    const Cycle& c = cycles[i % kMaxCycles];
    if (!replyThread)
        return (c.awaitedAtExit & slots) != 0 ||
               (c.exit - c.deadline >= kPeriodNs && c.entry <= until);
    return (cycles[(i + 1) % kMaxCycles].awaitedAtEntry & slots) != 0;
}

// Whether cycle i was whole: all replies in time, and no deadline skipped before it.
bool whole(size_t i, bool replyThread) {
    const Cycle& c = cycles[i % kMaxCycles];
    const Cycle& before = cycles[(i - 1) % kMaxCycles];
    const bool onTime = c.deadline - before.deadline < kPeriodNs * 3 / 2;
    return onTime && !awaitedInVain(i, replyThread, ~0u);
}

Outcome measureOneKill(const std::string& victimName, bool replyThread) {
    std::vector<std::string> argv = {ZAVO_TEST_CLIENT,
                                     "--name",
                                     victimName,
                                     "--no-start",
                                     "attach",
                                     "channels",
                                     "-",
                                     "1",
                                     "output",
                                     "0.5",
                                     "start",
                                     "keep"};
    ChildProcess victim(argv, ChildOptions::conversation());
    const std::string attached = victim.expect("attach", 10000).value_or("attach 0 0");
    const uint32_t victimSlot = 1u << std::atoi(attached.substr(attached.rfind(' ') + 1).c_str());
    victim.expect("start", 10000);
    std::this_thread::sleep_for(300ms);
    const size_t first = cycleCount.load(std::memory_order_acquire);
    const int64_t killed = monotonicNs();
    ::kill(victim.pid(), SIGKILL);
    std::this_thread::sleep_for(500ms);
    const size_t last = cycleCount.load(std::memory_order_acquire) - 1;  // needs a successor

    Outcome outcome{-1.0, 0.0, 0, 0};
    const int64_t lost = serverLog->timeOf("!!!LOST CONNECTION TO " + victimName, killed);
    if (lost >= 0) outcome.detectedMs = (lost - killed) / 1e6;
    size_t lastHeld = 0;
    for (size_t i = std::max<size_t>(first, 1); i < last; ++i) {
        if (cycles[i % kMaxCycles].deadline < killed - kPeriodNs) continue;
        if (!whole(i, replyThread)) ++outcome.broken;
        if (awaitedInVain(i, replyThread, victimSlot,
                          lost >= 0 ? lost : std::numeric_limits<int64_t>::max())) {
            ++outcome.held;
            lastHeld = i;
        }
    }
    if (lastHeld != 0)
        outcome.recoveredMs = (cycles[(lastHeld + 1) % kMaxCycles].deadline - killed) / 1e6;
    victim.kill();
    return outcome;
}

void report(const char* mode, std::vector<Outcome> outcomes) {
    auto show = [&](const char* what, auto field) {
        std::vector<double> values;
        for (const Outcome& o : outcomes) values.push_back(field(o));
        const zavo::bench::Figures f = zavo::bench::figuresOf(values);
        std::printf("  %-34s min %7.1f  median %7.1f  max %7.1f\n", what, f.min, f.median, f.max);
    };
    std::printf("%s (%zu kills)\n", mode, outcomes.size());
    show("kill -> lost connection logged, ms", [](const Outcome& o) { return o.detectedMs; });
    show("kill -> audio whole again, ms", [](const Outcome& o) { return o.recoveredMs; });
    show("cycles held by the dead client", [](const Outcome& o) { return double(o.held); });
    show("cycles broken for any reason", [](const Outcome& o) { return double(o.broken); });
}

}  // namespace

int main(int argc, char** argv) {
    const int kills = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    zavo::test::ServerScene scene("kill-bench");
    scene.registerSimulator();
    scene.setSetting("bufferSize", kBufferFrames);

    original = zavo::hostEntryPoints();
    zavo::DriverCallbacks timed = original;
    timed.onBufferSwitchTimeInfo = timedSwitch;
    scene.takeServerRole();
    serverLog = &scene.log();
    server = new zavo::ZavoServer("ZAVO Simulator", 0, zavo::KeeperMode::Off, timed);

    for (int replyThread : {0, 1}) {
        scene.setSetting("outputReady", replyThread);
        std::vector<std::string> argv0 = {ZAVO_TEST_CLIENT,
                                          "--name",
                                          "steady",
                                          "--no-start",
                                          "attach",
                                          "channels",
                                          "-",
                                          "0",
                                          "output",
                                          "0.25",
                                          "start",
                                          "keep"};
        auto steady = std::make_unique<ChildProcess>(argv0, ChildOptions::conversation());
        steady->expect("start", 10000);
        std::vector<Outcome> outcomes;
        for (int k = 0; k < kills; ++k)
            outcomes.push_back(measureOneKill("victim" + std::to_string(k), replyThread != 0));
        steady->closeInput();
        steady->wait();
        report(replyThread ? "reply thread collects (output-ready notices)"
                           : "buffer switch waits for the replies",
               outcomes);
        const auto closedBy = std::chrono::steady_clock::now() + 10s;
        while (server->driver().loaded() && std::chrono::steady_clock::now() < closedBy)
            std::this_thread::sleep_for(10ms);
    }
    delete server;
    return 0;
}
