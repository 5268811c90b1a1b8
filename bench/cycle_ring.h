#pragma once
// What the benchmark clients (ours and JACK2's) record for the comparison program: per client,
// per cycle, when its process callback began and when its output was complete (CLOCK_MONOTONIC
// ns, the clock of the cycle starts), and for JACK2 the frame time and cycle start that JACK
// itself reports. One file in /dev/shm, mapped by the program and every client.

#include <atomic>
#include <cstdint>

namespace zavo::bench {

struct CycleRecord {
    uint32_t frameTime;  // JACK2: jack_get_cycle_times' current_frames
    uint32_t reserved;
    uint64_t startUsecs;  // jack_get_cycle_times' current_usecs (JACK's filtered estimate)
    int64_t entryNs;      // when the process callback began
    int64_t endNs;        // when the outputs were written
};

struct ClientRing {
    static constexpr uint32_t kRecords = 1u << 17;  // 170 s of cycles at 64 frames
    std::atomic<uint64_t> written;
    std::atomic<uint64_t> xruns;  // JACK2: xrun notifications this client received
    CycleRecord records[kRecords];
};

// Cycle starts of jackd's driver thread (jack_wake_probe.cpp), CLOCK_MONOTONIC ns.
struct JackWakeRing {
    static constexpr uint32_t kWakes = 1u << 17;
    std::atomic<uint64_t> written;
    int64_t wakes[kWakes];
};

struct ClientRings {
    static constexpr int kClients = 16;
    ClientRing clients[kClients];
};

}  // namespace zavo::bench
