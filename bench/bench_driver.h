#pragma once
// The benchmark driver plug-in (libzavo_bench_driver.so) and what the benchmark programs see
// of it. The programs host the server in their own process and link the plug-in, so the
// server's dlopen of it finds the same copy and both share the one BenchProbe.
//
// It offers two classes:
//   manual     a device without a clock: the benchmark makes every buffer switch itself
//              (benchCycle), so a cycle is timed from the switch call to its end;
//   stopwatch  wraps another driver (the simulator) and forwards every slot, timing each
//              buffer switch that the wrapped driver's own clock makes.
// A cycle ends with the output-ready notice when the driver takes notices (the process-reply
// thread collects), else when the buffer switch returns (it waited for the clients itself).

#include <atomic>
#include <cstdint>

#include "drivers/zavo_driver.h"

namespace zavo::bench {

// {5A41564F-4245-4E43-8000-4D414E55414C} and {5A41564F-4245-4E43-8000-53544F505741}
inline constexpr ZavoClassId kManualDriverClassId = {
    0x5A41564F, 0x4245, 0x4E43, {0x80, 0x00, 0x4D, 0x41, 0x4E, 0x55, 0x41, 0x4C}};
inline constexpr ZavoClassId kStopwatchDriverClassId = {
    0x5A41564F, 0x4245, 0x4E43, {0x80, 0x00, 0x53, 0x54, 0x4F, 0x50, 0x57, 0x41}};
inline constexpr char kManualDriverClassText[] = "{5A41564F-4245-4E43-8000-4D414E55414C}";
inline constexpr char kStopwatchDriverClassText[] = "{5A41564F-4245-4E43-8000-53544F505741}";

struct BenchProbe {
    // Set by the benchmark before the server opens the driver.
    std::atomic<int32_t> frames{256};      // manual: buffer size
    std::atomic<int32_t> channels{2};      // manual: float inputs and as many outputs, up to 128
    std::atomic<int32_t> takesNotices{1};  // manual: 1 takes output-ready notices, 0 refuses
    char wrappedLibrary[512] = {};         // stopwatch: the driver library to wrap
    ZavoClassId wrappedClass = {};         // stopwatch: its class id

    std::atomic<int32_t> running{0};   // between start and stop
    std::atomic<int32_t> collects{0};  // the host took notices at its probe (latest open)
    std::atomic<uint64_t> switches{0};
    std::atomic<uint64_t> notices{0};     // output-ready notices while running
    std::atomic<uint64_t> unfinished{0};  // cycles that began before the previous one ended

    // Cycle times, ns, from the switch call (and from the wrapped clock's deadline, which
    // the simulator passes as the record's system time) to the end. A ring: the reader keeps
    // its own position and loses what it does not read in time.
    static constexpr uint32_t kRing = 1u << 17;
    std::atomic<uint64_t> written{0};
    int64_t fromCall[kRing] = {};
    int64_t fromDeadline[kRing] = {};
    // When each buffer switch was called, and how long it held the driver's thread, by
    // switch number (`switches` counts them).
    int64_t starts[kRing] = {};
    int64_t held[kRing] = {};

    // The headroom check (stopwatch class). With `markerClients` > 0, every buffer switch
    // first looks at what the device got of the previous cycle of the run: it is whole when
    // its output was handed over before this switch and the driver's float outputs 0 and 1
    // hold, in every frame, the sum of that many clients' output markers (output_marker.h).
    std::atomic<int32_t> markerClients{0};
    std::atomic<uint64_t> checkedCycles{0};
    std::atomic<uint64_t> wholeCycles{0};
    std::atomic<uint64_t> handedOverLate{0};  // no hand-over before the next switch
    std::atomic<uint64_t> wrongOutput{0};     // handed over without some client's marker

    // The cycle under way.
    std::atomic<int64_t> startNs{0};
    std::atomic<int64_t> deadlineNs{0};
    std::atomic<int32_t> open{0};  // 1 from the switch call until its end is recorded
};

}  // namespace zavo::bench

extern "C" {
// The plug-in's one shared probe.
zavo::bench::BenchProbe* zavoBenchProbe();
// Manual class: one buffer switch on the calling thread, as a device's clock would make it.
// Returns false when no host is there or the device is not running.
bool zavoBenchCycle(int32_t index);
// CLOCK_MONOTONIC in ns, the clock of every time stamp above.
int64_t zavoBenchNow();
}
