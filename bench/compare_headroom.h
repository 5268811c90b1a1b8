#pragma once
// The headroom part of the comparison with JACK2: how much of each period a client may take
// before the device stops getting whole cycles. N clients each keep their processor busy for
// a fixed share of the period in every callback (a busy loop from the callback's start, not
// a sleep); for each share, the share of the cycles due whose output reached the device
// complete, counted on each side as the side lets it be seen:
//
//   ours   the benchmark driver (stopwatch around the simulator) checks at every buffer
//          switch what the device got of the previous cycle: whole when its output was
//          handed over before this switch and every frame of outputs 0 and 1 holds the sum
//          of the N clients' output markers for that frame (bench/output_marker.h), so a
//          missing client, a block of another cycle or a hand-over too late all count;
//   JACK2  the dummy backend plays nothing, so a cycle counts as whole when every client
//          began its callback after the driver thread's wake for it and ended it before the
//          driver thread's next wake, the moment the backend takes the cycle's output
//          (clients' clock readings against the wake probe). Its xrun count is shown beside.
//
// Both divide by the cycles due in the measured stretch (its length over the period), so a
// cycle the device's clock skipped or a backend that fell behind counts as lost. The same
// client-timing count is shown for ours too: what the clients finished in time, against what
// the device got.

#include <string>
#include <vector>

#include "bench/support/jack_on_dummy.h"
#include "bench/support/ours_on_simulator.h"
#include "bench/support/server_host.h"
#include "bench/support/targets.h"
#include "platform/processor_keeper.h"

namespace zavo::bench {

struct HeadroomPlan {
    double seconds = 10;  // per side and point, split into `rounds` batches
    int rounds = 2;
    std::vector<int> frames = {64, 256};
    std::vector<int> clients = {1, 4};
    std::vector<int> loads = {50, 70, 80, 90, 95};  // percent of the period per client
    std::vector<KeeperMode> keepers;                 // ours under each setting
    bool jack = true;
    std::string out;  // headroom.dat and headroom.gp go there
};

struct HeadroomReport {
    std::string markdown;         // the table
    std::vector<Target> targets;  // ours at least JACK2's at every point; 99.9 % at 90 %
};

// Runs every point of `plan` on both servers. False when a run could not be made.
bool runHeadroom(const HeadroomPlan& plan, ServerHost& host, OursOnSimulator& ours,
                 JackOnDummy& jack, HeadroomReport& report);

}  // namespace zavo::bench
