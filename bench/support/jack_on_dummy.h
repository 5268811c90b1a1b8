#pragma once
// JACK2's side of the comparisons: jackd with its dummy backend at 48 kHz and the given period,
// and N jack_bench_client processes copying 2 inputs to 2 outputs in parallel between capture
// and playback. A cycle is timed from the moment jackd's driver thread returns from its period
// sleep (seen by a preloaded probe, jack_wake_probe.cpp) until the last client's output is
// written (the clients' own clock readings).

#include <string>

#include "bench/support/ours_on_simulator.h"

namespace zavo::bench {

class JackOnDummy {
public:
    // jackd's and its clients' messages go to the file `log`.
    explicit JackOnDummy(std::string log);
    ~JackOnDummy();
    JackOnDummy(const JackOnDummy&) = delete;
    JackOnDummy& operator=(const JackOnDummy&) = delete;

    // Streams for a warm-up and then `seconds`, adding to `series`.
    bool run(int frames, int clients, double seconds, Series& series);

private:
    bool fail(const std::string& text);
    bool measure(int frames, int clients, double seconds, ClientRings& ring, JackWakeRing& wakes,
                 Series& series);

    std::string log_;
    std::string clientRing_, wakeRing_;
    int runs_ = 0;
};

}  // namespace zavo::bench
