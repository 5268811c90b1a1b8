/*
 * Builds one JSON snapshot of a running server. It probes the instance lock, maps the shared
 * region and copies the header's driver fields, channels, clock sources and in-use client slots.
 * It then adds per-client and cycle counters when the cycle-statistics file can be opened and
 * read. showServerView prints that snapshot once, as JSON or through the caller's printer, and
 * watchServerView repeats it without end; clientState, dumpJson and textOf work on the snapshot
 * afterwards. No lock is taken on the region, so each count read from it is bounded before it
 * indexes an array.
 */
#include "tools/common/server_view.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "drivers/sample_types.h"
#include "platform/instance_lock.h"
#include "platform/shared_memory.h"
#include "protocol/client_name.h"
#include "protocol/cycle_stats.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"

namespace zavo::tools {

namespace {

const char* sampleTypeName(int32_t type) {
    const SampleTypeInfo* info = findSampleType(type);
    return info != nullptr ? info->name : "unsupported";
}

// Fixed-size text fields may lack a terminator when a client scribbled over them.
std::string field(const char* text, size_t size) {
    // Stops at the first NUL or at the field's size, whichever comes first, so an unterminated
    // field yields all its bytes and nothing past them.
    size_t n = 0;
    while (n < size && text[n] != 0) ++n;
    return std::string(text, n);
}

double ms(int64_t ns) {
    // Example: 5333333 ns becomes 5.333333 ms.
    return static_cast<double>(ns) / 1.0e6;
}

Json clientCounters(const CycleStatsClient& c) {
    return {{"cyclesWoken", c.cyclesWoken},
            {"repliesLate", c.repliesLate},
            {"repliesMissed", c.repliesMissed},
            {"lastProcessMs", ms(c.lastProcessNs)},
            {"meanProcessMs", ms(c.meanProcessNs)},
            {"maxProcessMs", ms(c.maxProcessNs)}};
}

}  // namespace

std::optional<Json> readServerView(std::string& problem) {
    // The probe may already have put text in `problem`; the Unusable case keeps that text behind a
    // prefix.
    switch (probeInstanceLock(kInstanceLockName, &problem)) {
        case InstanceState::Running:
            break;
        case InstanceState::NotRunning:
            problem = "no ZAVO server is running";
            return std::nullopt;
        case InstanceState::Unusable:
            problem = "cannot tell whether a ZAVO server runs: " + problem;
            return std::nullopt;
    }
    SharedMemory memory;
    auto* region = static_cast<SharedRegion*>(memory.map(kSharedRegionName, kSharedRegionSize));
    // A null mapping ends the read with no view at all, even though the lock said a server runs.
    if (region == nullptr) {
        problem = "the server's shared region cannot be opened";
        return std::nullopt;
    }
    const RegionHeader& h = region->header;
    const bool loaded = sharedLoad(h.driverLoaded) != 0;
    const bool running = sharedLoad(h.driverRunning) != 0;
    // Counts are read only while a driver is loaded and are clamped to the array sizes, so a torn
    // or scribbled count can't index past inputChannels, outputChannels or clockSources. A closed
    // driver lists no channels or clock sources.
    const int inputs = loaded ? std::clamp(sharedLoad(h.inputChannelCount), 0, kMaxChannels) : 0;
    const int outputs = loaded ? std::clamp(sharedLoad(h.outputChannelCount), 0, kMaxChannels) : 0;
    const int clocks = loaded ? std::clamp(sharedLoad(h.clockSourceCount), 0, kMaxClockSources) : 0;

    // "state" is closed when no driver is loaded, else running or open by the running flag.
    Json view = {
        {"driver", field(h.driverName, sizeof h.driverName)},
        {"state", !loaded ? "closed" : running ? "running" : "open"},
        {"message", field(h.driverMessage, sizeof h.driverMessage)},
        {"sampleRate", sharedLoad(h.sampleRate)},
        {"bufferSize", sharedLoad(h.bufferSize)},
        {"inputLatency", sharedLoad(h.inputLatency)},
        {"outputLatency", sharedLoad(h.outputLatency)},
        {"outputReadySupported", sharedLoad(h.outputReadySupported)},
        {"channels", Json::array()},
        {"clockSources", Json::array()},
        {"clients", Json::array()},
    };
    // Inputs come first (dir 0), then outputs, all in one "channels" array told apart by "input".
    for (int dir = 0; dir < 2; ++dir) {
        const int count = dir == 0 ? inputs : outputs;
        for (int c = 0; c < count; ++c) {
            const ChannelInfoRecord& r = dir == 0 ? h.inputChannels[c] : h.outputChannels[c];
            view["channels"].push_back({{"input", dir == 0},
                                        {"channel", c},
                                        {"name", field(r.name, sizeof r.name)},
                                        {"active", r.isActive != 0},
                                        {"sampleType", r.sampleType},
                                        {"sampleTypeName", sampleTypeName(r.sampleType)}});
        }
    }
    for (int k = 0; k < clocks; ++k) {
        const ClockSourceRecord& source = h.clockSources[k];
        view["clockSources"].push_back({{"index", source.index},
                                        {"name", field(source.name, sizeof source.name)},
                                        {"current", source.isCurrentSource != 0}});
    }

    SharedRecordFile shared;
    CycleStats stats{};
    // Short-circuit: readCycleStats runs only when the file opened. When either step fails, no
    // client gets "counters" or "answering" and the view has no "cycles" entry.
    const bool counted = shared.open(kCycleStatsName) && readCycleStats(shared, stats);
    for (int s = 0; s < kMaxClients; ++s) {
        const ClientSlot& slot = region->slots[s];
        // Free slots are skipped, but "slot" keeps the slot's own index, which is also the index
        // into stats.clients.
        if (sharedLoad(slot.inUse) == 0) continue;
        Json client = {{"slot", s},
                       {"name", slotClientNameUtf8(slot)},
                       {"started", sharedLoad(slot.started) != 0}};
        if (counted) {
            client["counters"] = clientCounters(stats.clients[s]);
            // Only a running cycle tells: a stopped one leaves its last masks behind.
            const uint32_t bit = 1u << s;
            // A client is not answering only while the driver runs and its bit is set in both
            // masks of the last cycle. For slot 3 the bit is 8, so woken 0b1000 with missing
            // 0b1000 gives false, and missing 0 gives true.
            client["answering"] = !running || (stats.lastCycleWoken & bit) == 0 ||
                                  (stats.lastCycleMissing & bit) == 0;
        }
        view["clients"].push_back(std::move(client));
    }
    if (counted) {
        // Load example: a mean cycle of 1.2 ms in a 5.333 ms period gives about 0.225. A zero
        // period gives 0 instead of a division by zero.
        const double period = static_cast<double>(stats.periodNs);
        view["cycles"] = {
            {"periodMs", ms(stats.periodNs)},
            {"deadlineMs", ms(stats.deadlineNs)},
            {"cycles", stats.cycles},
            {"incompleteCycles", stats.incompleteCycles},
            {"driverLateCycles", stats.driverLateCycles},
            {"driverOverloads", stats.driverOverloads},
            {"lastCycleMs", ms(stats.lastCycleNs)},
            {"meanCycleMs", ms(stats.meanCycleNs)},
            {"maxCycleMs", ms(stats.maxCycleNs)},
            // The share of the period the cycle takes, from the switch to the hand-over.
            {"load", period > 0 ? static_cast<double>(stats.meanCycleNs) / period : 0.0},
            {"maxLoad", period > 0 ? static_cast<double>(stats.maxCycleNs) / period : 0.0},
        };
    }
    return view;
}

bool showServerView(const char* program, bool asJson,
                    const std::function<void(const Json&)>& print) {
    std::string problem;
    const std::optional<Json> view = readServerView(problem);
    if (!view) {
        std::fprintf(stderr, "%s: %s\n", program, problem.c_str());
        return false;
    }
    if (asJson)
        std::printf("%s\n", dumpJson(*view).c_str());
    else
        print(*view);
    // Flushed so that a reader on a pipe gets each view as it is made, not when the buffer fills.
    std::fflush(stdout);
    return true;
}

void watchServerView(const char* program, bool asJson, double interval,
                     const std::function<void(const Json&)>& print) {
    // Only a terminal on stdout without JSON gets the clearing. JSON and redirected output get
    // each view appended.
    const bool terminal = isatty(STDOUT_FILENO) == 1 && !asJson;
    for (;;) {
        // ANSI escapes: cursor to the top left, then clear the screen.
        if (terminal) std::printf("\033[H\033[2J");
        // The result is ignored: while no server runs, the reason is printed on each pass and the
        // loop keeps waiting.
        showServerView(program, asJson, print);
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
}

std::string clientState(const Json& client) {
    if (!client["started"].get<bool>()) return "stopped";
    // A view read without counters has no "answering", and its started clients are then shown as
    // simply started.
    const bool answering = !client.contains("answering") || client["answering"].get<bool>();
    return answering ? "started" : "started, not answering";
}

std::string dumpJson(const Json& value) {
    // Indent -1 keeps it on one line, and ensure_ascii false leaves non-ASCII text as UTF-8. The
    // replace handler writes U+FFFD for invalid bytes instead of throwing.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string textOf(const Json& value) {
    // Dumping repairs invalid bytes, and parsing that text back yields the repaired string. The
    // value must be a JSON string, or get throws.
    return Json::parse(dumpJson(value)).get<std::string>();
}

}  // namespace zavo::tools
