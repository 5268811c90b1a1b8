#pragma once
// Our side of the sustained and compared runs: the server (hosted by a ServerHost on the
// stopwatch class) with the simulator's own clock at 48 kHz and N bench_client processes.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bench/cycle_ring.h"
#include "bench/support/server_host.h"

namespace zavo::bench {

// What the runs of one system at one period and client count add up to.
struct Series {
    std::vector<double> samples;      // us: cycle start to the last client's output written
    std::vector<double> fullSamples;  // ours, us: buffer-switch call to output-ready notice
    double cpuNs = 0;                 // all processes of the system together
    double serverCpuNs = 0;           // of that, the server's process (ours) or jackd
    uint64_t cycles = 0;
    uint64_t late = 0;     // ours: the simulator's late cycles; JACK2: xruns
    uint64_t overran = 0;  // ours: of the late cycles, those the host still held at the deadline
    uint64_t missed = 0;   // cycles in which not every client's output was complete
    double seconds = 0;
};

class OursOnSimulator {
public:
    explicit OursOnSimulator(ServerHost& host);
    ~OursOnSimulator();
    OursOnSimulator(const OursOnSimulator&) = delete;
    OursOnSimulator& operator=(const OursOnSimulator&) = delete;

    std::string statsPath() const;
    // One count of the simulator's statistics over its object's life; -1 when absent.
    int64_t statistic(const std::string& name) const;

    // Streams for a warm-up and then `seconds`, adding to `series`. `during` runs once,
    // part way through. With `jackClient`, the clients are JACK clients (ClientFleet).
    bool run(int frames, int clients, double seconds, Series& series,
             const std::function<void()>& during = {},
             const std::vector<std::string>& jackClient = {});

private:
    bool fail(const std::string& text);
    bool measure(int clients, double seconds, ClientRings& rings, Series& series,
                 const std::function<void()>& during, const std::vector<std::string>& jackClient);

    ServerHost& host_;
    std::string ringFile_;
};

}  // namespace zavo::bench
