// How long a slot stays taken after its client's process is killed while it claims or
// attaches, and how long the client library's commands wait for their answers. A server in
// this process drives the bundled simulator.
//
//   1. raw claimers: a process claims a slot, takes its lock and is killed at once;
//   2. library clients killed a random 1 to 30 ms after they start, which is mostly while
//      they claim and attach (kills that find no slot taken are not counted);
//   3. a client in this process posts Detach by hand and waits for the reply event, and the
//      client library attaches and detaches again and again: the time of each, from the call
//      to its return (the library's Detach also joins its threads).
// Each kill's time is from the moment the process has ended to the moment no slot is in
// use. Prints figures; decides nothing.
//
//   claims_bench [KILLS]   (default 20 of each kind)

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/statistics.h"
#include "bench/support/timing.h"
#include "protocol/shared_region.h"
#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/raw_client.h"
#include "tests/support/server_scene.h"
#include "zavo/zavo_client.h"

namespace {

using namespace std::chrono_literals;
using zavo::bench::monotonicNs;
using zavo::test::ChildOptions;
using zavo::test::ChildProcess;

bool anySlotInUse(const zavo::SharedRegion& region) {
    return zavo::countSlotsInUse(region) != 0;
}

// From the kill (the process has ended) to no slot in use, in ms; -1 when still taken after
// 40 s.
double freedAfterKill(ChildProcess& victim, const zavo::SharedRegion& region) {
    victim.kill();
    const int64_t killed = monotonicNs();
    while (anySlotInUse(region)) {
        if (monotonicNs() - killed > int64_t{40} * 1000000000) return -1.0;
        std::this_thread::sleep_for(200us);
    }
    return (monotonicNs() - killed) / 1e6;
}

void report(const char* what, const std::vector<double>& values, size_t overASecond) {
    const zavo::bench::Figures f = zavo::bench::figuresOf(values);
    std::printf("  %-44s n %3zu  min %8.2f  median %8.2f  p99 %8.2f  max %8.2f  (over 1 s: %zu)\n",
                what, f.count, f.min, f.median, f.p99, f.max, overASecond);
}

void reportKills(const char* what, const std::vector<double>& times) {
    size_t slow = 0;
    for (double t : times) slow += t < 0 || t > 1000.0;
    report(what, times, slow);
    std::printf("    each:");
    for (double t : times) std::printf(" %.0f", t);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int kills = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    zavo::test::ServerScene scene("claims-bench");
    scene.registerSimulator();
    scene.takeServerRole();
    auto* server = new zavo::ZavoServer("ZAVO Simulator", 0);
    const zavo::SharedRegion& region = *server->region();

    std::printf("slot free after the claimer's process was killed, ms\n");
    std::vector<double> raw;
    for (int k = 0; k < kills; ++k) {
        ChildProcess victim({ZAVO_RAW_CLIENT, "--name", "victim", "claim", "-1", "lock", "keep"},
                            ChildOptions::conversation());
        victim.expect("claim", 10000);
        raw.push_back(freedAfterKill(victim, region));
    }
    reportKills("raw claimer, killed right after its claim", raw);

    std::mt19937 random(12345);
    std::vector<double> library, unanswered;
    for (int tries = 0; static_cast<int>(library.size()) < kills && tries < 50 * kills; ++tries) {
        const int attachedBefore = scene.log().count("Client victim attached.");
        ChildProcess victim({ZAVO_TEST_CLIENT, "--name", "victim", "--no-start", "attach", "keep"},
                            ChildOptions::conversation());
        std::this_thread::sleep_for(std::chrono::microseconds(1000 + random() % 29000));
        ::kill(victim.pid(), SIGSTOP);
        // Only kills that find a slot taken count.
        if (!anySlotInUse(region)) {
            victim.kill();
            continue;
        }
        const bool answered = scene.log().count("Client victim attached.") > attachedBefore;
        library.push_back(freedAfterKill(victim, region));
        if (!answered) unanswered.push_back(library.back());
    }
    reportKills("library client, killed 1-30 ms after its start", library);
    reportKills("  of those, before its Attach was answered", unanswered);

    std::printf("Detach posted by hand, waiting for the reply event as the protocol says, ms\n");
    zavo::test::RawClient byHand;
    std::vector<double> replies;
    size_t noReply = 0;
    if (byHand.open()) {
        for (int round = 0; round < 20; ++round) {
            if (byHand.claim(-1, "by hand", false) < 0 || byHand.post(zavo::kCommandAttach) != 1)
                break;
            const int64_t posted = monotonicNs();
            const bool answered = byHand.post(zavo::kCommandDetach, 2000).has_value();
            replies.push_back((monotonicNs() - posted) / 1e6);
            noReply += !answered;
        }
        byHand.leave();
    }
    report("Detach, from the post to the reply event", replies, 0);
    std::printf("    without a reply event within 2 s: %zu\n", noReply);

    std::printf("client library commands in this process, ms\n");
    ZavoClientOptions options;
    zavo_client_default_options(&options);
    options.name = "round trips";
    options.startServer = 0;
    ZavoClient* client = zavo_client_create(&options);
    std::vector<double> attaches, detaches;
    for (int round = 0; round < 50; ++round) {
        const int64_t before = monotonicNs();
        if (zavo_client_attach(client) != ZAVO_OK) break;
        const int64_t attached = monotonicNs();
        zavo_client_detach(client);
        const int64_t detached = monotonicNs();
        attaches.push_back((attached - before) / 1e6);
        detaches.push_back((detached - attached) / 1e6);
    }
    zavo_client_destroy(client);
    report("Attach (claim, lock, events, Attach)", attaches, 0);
    report("Detach (Detach, then its threads joined)", detaches, 0);
    delete server;
    return 0;
}
