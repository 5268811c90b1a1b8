// zavo-info: shows what the running server publishes in its shared region (driver, state,
// channels, clock sources, clients). Reads the region only.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <string>

#include "drivers/sample_types.h"
#include "platform/instance_lock.h"
#include "platform/shared_memory.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"

using namespace zavo;

namespace {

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

std::string utf8Name(const char16_t* name) {
    std::string out;
    for (int i = 0; i < 128 && name[i] != 0; ++i) {
        const char32_t c = name[i];
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string json(const std::string& s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Shows the state of the running ZAVO server: driver, channels, clients."};
    bool asJson = false;
    app.add_flag("--json", asJson, "print JSON for scripts");
    CLI11_PARSE(app, argc, argv);

    std::string problem;
    switch (probeInstanceLock(kInstanceLockName, &problem)) {
        case InstanceState::Running:
            break;
        case InstanceState::NotRunning:
            std::fprintf(stderr, "zavo-info: no ZAVO server is running\n");
            return 1;
        case InstanceState::Unusable:
            std::fprintf(stderr, "zavo-info: cannot tell whether a ZAVO server runs: %s\n",
                         problem.c_str());
            return 1;
    }
    SharedMemory memory;
    auto* region = static_cast<SharedRegion*>(memory.map(kSharedRegionName, kSharedRegionSize));
    if (region == nullptr) {
        std::fprintf(stderr, "zavo-info: the server's shared region cannot be opened\n");
        return 1;
    }
    const RegionHeader& h = region->header;
    const bool loaded = sharedLoad(h.driverLoaded) != 0;
    const bool running = sharedLoad(h.driverRunning) != 0;
    const int inputs = loaded ? std::clamp(sharedLoad(h.inputChannelCount), 0, kMaxChannels) : 0;
    const int outputs = loaded ? std::clamp(sharedLoad(h.outputChannelCount), 0, kMaxChannels) : 0;
    const int clocks = loaded ? std::clamp(sharedLoad(h.clockSourceCount), 0, kMaxClockSources) : 0;
    const char* state = !loaded ? "closed" : running ? "running" : "open";

    if (asJson) {
        std::printf(
            "{\"driver\":%s,\"state\":\"%s\",\"message\":%s,\"sampleRate\":%.17g,"
            "\"bufferSize\":%d,\"inputLatency\":%d,\"outputLatency\":%d,"
            "\"outputReadySupported\":%d,\"channels\":[",
            json(field(h.driverName, sizeof h.driverName)).c_str(), state,
            json(field(h.driverMessage, sizeof h.driverMessage)).c_str(), sharedLoad(h.sampleRate),
            sharedLoad(h.bufferSize), sharedLoad(h.inputLatency), sharedLoad(h.outputLatency),
            sharedLoad(h.outputReadySupported));
        bool first = true;
        for (int dir = 0; dir < 2; ++dir) {
            const int count = dir == 0 ? inputs : outputs;
            for (int c = 0; c < count; ++c) {
                const ChannelInfoRecord& r = dir == 0 ? h.inputChannels[c] : h.outputChannels[c];
                std::printf(
                    "%s{\"input\":%s,\"channel\":%d,\"name\":%s,\"active\":%s,"
                    "\"sampleType\":%d,\"sampleTypeName\":\"%s\"}",
                    first ? "" : ",", dir == 0 ? "true" : "false", c,
                    json(field(r.name, sizeof r.name)).c_str(), r.isActive ? "true" : "false",
                    r.sampleType, sampleTypeName(r.sampleType));
                first = false;
            }
        }
        std::printf("],\"clockSources\":[");
        for (int k = 0; k < clocks; ++k)
            std::printf("%s{\"index\":%d,\"name\":%s,\"current\":%s}", k ? "," : "",
                        h.clockSources[k].index,
                        json(field(h.clockSources[k].name, sizeof h.clockSources[k].name)).c_str(),
                        h.clockSources[k].isCurrentSource ? "true" : "false");
        std::printf("],\"clients\":[");
        first = true;
        for (int s = 0; s < kMaxClients; ++s) {
            const ClientSlot& slot = region->slots[s];
            if (sharedLoad(slot.inUse) == 0) continue;
            std::printf("%s{\"slot\":%d,\"name\":%s,\"started\":%s}", first ? "" : ",", s,
                        json(utf8Name(slot.clientName)).c_str(),
                        sharedLoad(slot.started) ? "true" : "false");
            first = false;
        }
        std::printf("]}\n");
        return 0;
    }

    std::printf("Driver:          %s (%s)\n", field(h.driverName, sizeof h.driverName).c_str(),
                state);
    std::printf("Status text:     %s\n", field(h.driverMessage, sizeof h.driverMessage).c_str());
    std::printf("Sample rate:     %g Hz\n", sharedLoad(h.sampleRate));
    std::printf("Buffer size:     %d frames\n", sharedLoad(h.bufferSize));
    std::printf("Latencies:       %d in, %d out (frames)\n", sharedLoad(h.inputLatency),
                sharedLoad(h.outputLatency));
    std::printf("Output collected %s\n", sharedLoad(h.outputReadySupported)
                                             ? "by the reply thread (lower latency)"
                                             : "in the buffer switch");
    for (int dir = 0; dir < 2; ++dir) {
        const int count = dir == 0 ? inputs : outputs;
        std::printf("%s channels: %d\n", dir == 0 ? "Input" : "Output", count);
        for (int c = 0; c < count; ++c) {
            const ChannelInfoRecord& r = dir == 0 ? h.inputChannels[c] : h.outputChannels[c];
            std::printf("  %3d  %-32s %-8s %s\n", c, field(r.name, sizeof r.name).c_str(),
                        r.isActive ? "active" : "", sampleTypeName(r.sampleType));
        }
    }
    std::printf("Clock sources: %d\n", clocks);
    for (int k = 0; k < clocks; ++k)
        std::printf("  %3d  %s%s\n", h.clockSources[k].index,
                    field(h.clockSources[k].name, sizeof h.clockSources[k].name).c_str(),
                    h.clockSources[k].isCurrentSource ? " (current)" : "");
    std::printf("Clients:\n");
    int clients = 0;
    for (int s = 0; s < kMaxClients; ++s) {
        const ClientSlot& slot = region->slots[s];
        if (sharedLoad(slot.inUse) == 0) continue;
        ++clients;
        std::printf("  slot %2d  %-40s %s\n", s, utf8Name(slot.clientName).c_str(),
                    sharedLoad(slot.started) ? "started" : "stopped");
    }
    if (clients == 0) std::printf("  none\n");
    return 0;
}
