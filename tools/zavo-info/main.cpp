// zavo-info: shows what the running server publishes in its shared region (driver, state,
// channels, clock sources, clients). Reads the region only; --watch reads it again and again.

#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "drivers/sample_types.h"
#include "platform/instance_lock.h"
#include "platform/shared_memory.h"
#include "protocol/client_name.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"
#include "tools/common/cli.h"

using namespace zavo;
// Keys stay in the order they are written, as scripts have always seen them.
using json = nlohmann::ordered_json;

namespace {

constexpr const char* kProgram = "zavo-info";

const char* sampleTypeName(int32_t type) {
    const SampleTypeInfo* info = findSampleType(type);
    return info != nullptr ? info->name : "unsupported";
}

// Fixed-size text fields may lack a terminator when a client scribbled over them.
std::string field(const char* text, size_t size) {
    size_t n = 0;
    while (n < size && text[n] != 0) ++n;
    return std::string(text, n);
}

// What the region shows now, with the same names in the JSON and the text; nothing when no
// server runs (`problem` says why).
std::optional<json> readServer(std::string& problem) {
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
    if (region == nullptr) {
        problem = "the server's shared region cannot be opened";
        return std::nullopt;
    }
    const RegionHeader& h = region->header;
    const bool loaded = sharedLoad(h.driverLoaded) != 0;
    const bool running = sharedLoad(h.driverRunning) != 0;
    const int inputs = loaded ? std::clamp(sharedLoad(h.inputChannelCount), 0, kMaxChannels) : 0;
    const int outputs = loaded ? std::clamp(sharedLoad(h.outputChannelCount), 0, kMaxChannels) : 0;
    const int clocks = loaded ? std::clamp(sharedLoad(h.clockSourceCount), 0, kMaxClockSources) : 0;

    json info = {
        {"driver", field(h.driverName, sizeof h.driverName)},
        {"state", !loaded ? "closed" : running ? "running" : "open"},
        {"message", field(h.driverMessage, sizeof h.driverMessage)},
        {"sampleRate", sharedLoad(h.sampleRate)},
        {"bufferSize", sharedLoad(h.bufferSize)},
        {"inputLatency", sharedLoad(h.inputLatency)},
        {"outputLatency", sharedLoad(h.outputLatency)},
        {"outputReadySupported", sharedLoad(h.outputReadySupported)},
        {"channels", json::array()},
        {"clockSources", json::array()},
        {"clients", json::array()},
    };
    for (int dir = 0; dir < 2; ++dir) {
        const int count = dir == 0 ? inputs : outputs;
        for (int c = 0; c < count; ++c) {
            const ChannelInfoRecord& r = dir == 0 ? h.inputChannels[c] : h.outputChannels[c];
            info["channels"].push_back({{"input", dir == 0},
                                        {"channel", c},
                                        {"name", field(r.name, sizeof r.name)},
                                        {"active", r.isActive != 0},
                                        {"sampleType", r.sampleType},
                                        {"sampleTypeName", sampleTypeName(r.sampleType)}});
        }
    }
    for (int k = 0; k < clocks; ++k) {
        const ClockSourceRecord& source = h.clockSources[k];
        info["clockSources"].push_back({{"index", source.index},
                                        {"name", field(source.name, sizeof source.name)},
                                        {"current", source.isCurrentSource != 0}});
    }
    for (int s = 0; s < kMaxClients; ++s) {
        const ClientSlot& slot = region->slots[s];
        if (sharedLoad(slot.inUse) == 0) continue;
        info["clients"].push_back({{"slot", s},
                                   {"name", slotClientNameUtf8(slot)},
                                   {"started", sharedLoad(slot.started) != 0}});
    }
    return info;
}

// Driver texts are whatever the driver wrote: bytes that are not UTF-8 become U+FFFD.
std::string dump(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A text field as the terminal shows it, made valid UTF-8 the same way.
std::string text(const json& value) {
    const std::string quoted = dump(value);
    return json::parse(quoted).get<std::string>();
}

void printText(const json& info) {
    std::printf("Driver:          %s (%s)\n", text(info["driver"]).c_str(),
                info["state"].get<std::string>().c_str());
    std::printf("Status text:     %s\n", text(info["message"]).c_str());
    std::printf("Sample rate:     %g Hz\n", info["sampleRate"].get<double>());
    std::printf("Buffer size:     %d frames\n", info["bufferSize"].get<int>());
    std::printf("Latencies:       %d in, %d out (frames)\n", info["inputLatency"].get<int>(),
                info["outputLatency"].get<int>());
    std::printf("Output collected %s\n", info["outputReadySupported"].get<int>() != 0
                                             ? "by the reply thread (lower latency)"
                                             : "in the buffer switch");
    for (const bool input : {true, false}) {
        int count = 0;
        for (const json& c : info["channels"]) count += c["input"].get<bool>() == input;
        std::printf("%s channels: %d\n", input ? "Input" : "Output", count);
        for (const json& c : info["channels"]) {
            if (c["input"].get<bool>() != input) continue;
            std::printf("  %3d  %-32s %-8s %s\n", c["channel"].get<int>(), text(c["name"]).c_str(),
                        c["active"].get<bool>() ? "active" : "",
                        c["sampleTypeName"].get<std::string>().c_str());
        }
    }
    std::printf("Clock sources: %zu\n", info["clockSources"].size());
    for (const json& k : info["clockSources"])
        std::printf("  %3d  %s%s\n", k["index"].get<int>(), text(k["name"]).c_str(),
                    k["current"].get<bool>() ? " (current)" : "");
    std::printf("Clients:\n");
    for (const json& c : info["clients"])
        std::printf("  slot %2d  %-40s %s\n", c["slot"].get<int>(),
                    c["name"].get<std::string>().c_str(),
                    c["started"].get<bool>() ? "started" : "stopped");
    if (info["clients"].empty()) std::printf("  none\n");
}

// Prints the state once; false when there is no server to show.
bool show(bool asJson) {
    std::string problem;
    const std::optional<json> info = readServer(problem);
    if (!info) {
        std::fprintf(stderr, "%s: %s\n", kProgram, problem.c_str());
        return false;
    }
    if (asJson)
        std::printf("%s\n", dump(*info).c_str());
    else
        printText(*info);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Shows the state of the running ZAVO server: driver, channels, clients.",
                 kProgram};
    tools::addVersionFlag(app, kProgram);
    bool asJson = false;
    bool watch = false;
    double interval = 1.0;
    app.add_flag("--json", asJson, "print JSON for scripts (with --watch: one line per refresh)");
    app.add_flag("--watch", watch,
                 "show the state again every --interval seconds until interrupted, also while "
                 "no server runs");
    app.add_option("--interval", interval, "seconds between refreshes of --watch (default 1)")
        ->check(tools::between(0.1, 3600.0, "s"));
    if (const int code = tools::parseCommandLine(app, argc, argv); code >= 0) return code;

    if (!watch) return show(asJson) ? tools::kExitOk : tools::kExitRuntime;
    const bool terminal = isatty(STDOUT_FILENO) == 1 && !asJson;
    for (;;) {
        // A terminal shows one screen, redrawn in place; anything else gets every refresh.
        if (terminal) std::printf("\033[H\033[2J");
        show(asJson);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::duration<double>(interval));
    }
}
