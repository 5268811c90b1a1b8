/*
 * Runs jackd on its dummy driver with a preloaded wake probe, together with client processes, and
 * adds what they record to a Series. run creates and maps two files in /dev/shm: one for the
 * clients' callback records and one for the driver's wake times. measure starts jackd and the
 * clients, reads counters around a timed sleep and stops everything. It then passes the wake times
 * to cycleSpans as cycle starts. The destructor removes both files.
 */
#include "bench/support/jack_on_dummy.h"

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "bench/support/accounting.h"
#include "bench/support/client_rings.h"
#include "bench/support/timing.h"
#include "tests/support/child_process.h"

namespace zavo::bench {
namespace {

using test::ChildProcess;

// Matches the -r 48000 passed to jackd and turns frames into the period in microseconds.
constexpr double kRate = 48000.0;

void sleepSeconds(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace

JackOnDummy::JackOnDummy(std::string log) : log_(std::move(log)) {
    const std::string id = std::to_string(getpid());
    // The process id keeps the files of benchmark processes running at the same time apart.
    clientRing_ = "/dev/shm/zavo-bench-jack-clients-" + id;
    wakeRing_ = "/dev/shm/zavo-bench-jack-wakes-" + id;
}

JackOnDummy::~JackOnDummy() {
    unlink(clientRing_.c_str());
    unlink(wakeRing_.c_str());
}

bool JackOnDummy::run(int frames, int clients, double seconds, Series& series) {
    if (!freshFile(clientRing_, sizeof(ClientRings)) ||
        !freshFile(wakeRing_, sizeof(JackWakeRing)))
        return fail("cannot create the ring files in /dev/shm");
    auto* ring = mapFile<ClientRings>(clientRing_);
    auto* wakes = mapFile<JackWakeRing>(wakeRing_);
    if (ring == nullptr || wakes == nullptr) return fail("cannot map the ring files");
    // Both mappings are released whatever measure returns. The files remain until the destructor,
    // and each run recreates them empty.
    const bool ok = measure(frames, clients, seconds, *ring, *wakes, series);
    munmap(ring, sizeof(ClientRings));
    munmap(wakes, sizeof(JackWakeRing));
    return ok;
}

bool JackOnDummy::fail(const std::string& text) {
    std::fprintf(stderr, "JACK2: %s\n", text.c_str());
    return false;
}

bool JackOnDummy::measure(int frames, int clients, double seconds, ClientRings& ring,
                      JackWakeRing& wakes, Series& series) {
    // The run counter gives every run in this process a new server name.
    const std::string name =
        "zavobench" + std::to_string(getpid()) + "x" + std::to_string(++runs_);
    // For example, 256 frames gives lround(5333.3) = 5333 us, passed to jackd as -w.
    const long periodUs = std::lround(frames * 1e6 / kRate);
    // Set only around jackd's start, so clients started after unsetenv do not inherit the probe or
    // the wake ring path.
    setenv("LD_PRELOAD", ZAVO_JACK_WAKE_PROBE, 1);
    setenv("ZAVO_BENCH_WAKE_RING", wakeRing_.c_str(), 1);
    // Their messages go to the log; their output is read.
    const test::ChildOptions options{true, test::ErrorOutput::AppendToFile, log_};
    auto jackd = ChildProcess::start(
        ZAVO_JACKD,
        {"-n", name, "-R", "-P", "70", "-d", "dummy", "-r", "48000", "-p",
         std::to_string(frames), "-w", std::to_string(periodUs), "-C", "2", "-P", "2"},
        options);
    unsetenv("LD_PRELOAD");
    unsetenv("ZAVO_BENCH_WAKE_RING");
    if (!jackd) return fail("cannot start " ZAVO_JACKD);
    std::vector<std::unique_ptr<ChildProcess>> group;
    // Clients have their input closed and are waited for before jackd gets SIGTERM.
    auto stopAll = [&] {
        for (auto& c : group) c->closeInput();
        for (auto& c : group) c->finish(10000);
        group.clear();
        kill(jackd->pid(), SIGTERM);
        jackd->finish(10000);
    };
    for (int i = 0; i < clients; ++i) {
        // jackd takes a moment to come up: the first client retries.
        for (int attempt = 0;; ++attempt) {
            auto c = ChildProcess::start(
                ZAVO_JACK_CLIENT,
                {"--server", name, "--index", std::to_string(i), "--ring", clientRing_},
                options);
            if (!c) {
                stopAll();
                return fail("cannot start " ZAVO_JACK_CLIENT);
            }
            const auto line = c->readLine(15000);
            if (line && *line == "ready") {
                group.push_back(std::move(c));
                break;
            }
            c->finish(2000);
            // Gives up after 41 attempts 250 ms apart, each allowing up to 15 s for the ready
            // line.
            if (attempt >= 40) {
                stopAll();
                return fail("client " + std::to_string(i) + ": " + line.value_or("no answer"));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }
    // Warm-up, so the cycles of the start-up are not measured.
    sleepSeconds(1.5);
    std::vector<pid_t> clientPids;
    for (auto& c : group) clientPids.push_back(c->pid());
    std::vector<uint64_t> from(static_cast<size_t>(clients)), to(from.size());
    auto snapshot = [&](std::vector<uint64_t>& at) {
        for (int i = 0; i < clients; ++i) at[i] = ring.clients[i].written.load();
    };
    const uint64_t wakes0 = wakes.written.load();
    snapshot(from);
    // Xruns are read from client 0's ring only.
    const uint64_t xruns0 = ring.clients[0].xruns.load();
    const int64_t server0 = processCpuNs(jackd->pid()), clients0 = cpuOf(clientPids);
    const int64_t t0 = monotonicNs();
    sleepSeconds(seconds);
    const int64_t server1 = processCpuNs(jackd->pid()), clients1 = cpuOf(clientPids);
    const int64_t t1 = monotonicNs();
    const uint64_t wakes1 = wakes.written.load();
    snapshot(to);
    const uint64_t xruns1 = ring.clients[0].xruns.load();
    stopAll();

    std::vector<int64_t> starts;
    // Each wake counted between the two readings is one cycle start, taken from its slot in the
    // ring.
    for (uint64_t k = wakes0; k < wakes1; ++k)
        starts.push_back(wakes.wakes[k % JackWakeRing::kWakes]);
    if (starts.size() < 2) return fail("no cycles seen (is the wake probe preloaded?)");
    const uint64_t incomplete = cycleSpans(starts, ring, from, to, clients, series.samples);
    series.missed += incomplete;
    // n starts bound n-1 cycles.
    series.cycles += starts.size() - 1;
    series.late += xruns1 - xruns0;
    series.cpuNs += static_cast<double>(server1 - server0 + clients1 - clients0);
    series.serverCpuNs += static_cast<double>(server1 - server0);
    series.seconds += static_cast<double>(t1 - t0) / 1e9;
    return true;
}

}  // namespace zavo::bench
