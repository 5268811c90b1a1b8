#pragma once
// A jack_port_t: what a port handle given to the program holds. Handles of a client's own
// ports carry their buffer and connections; handles of other clients' ports and of the
// driver's channels ("system" ports) carry only what names them. A handle lives as long as
// the client that gave it out, so that the program may keep the pointer.

#include <jack/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "jack/graph_layout.h"

namespace zavo::jack {

class JackClient;

enum class PortKind { Own, Other, Capture, Playback };

// jack_port_name_size: "client:port" with its NUL.
inline constexpr int kPortNameBytes = kClientNameBytes + kPortShortNameBytes;

// Port ids: a client port's from its record and entry, a system port's from its channel.
inline constexpr uint32_t kCapturePortIdBase = 0x10000;
inline constexpr uint32_t kPlaybackPortIdBase = 0x20000;
inline uint32_t clientPortId(int record, int entry) {
    return 1 + static_cast<uint32_t>(record * kGraphPortsPerClient + entry);
}

}  // namespace zavo::jack

struct _jack_port {
    zavo::jack::JackClient* client = nullptr;  // the client that gave the handle out
    zavo::jack::PortKind kind = zavo::jack::PortKind::Other;
    uint32_t id = 0;
    uint32_t flags = 0;
    uint32_t type = zavo::jack::kPortAudio;
    int channel = -1;  // a system port's driver channel
    int entry = -1;    // an own port's entry in the client's record
    uint32_t serial = 0;
    // Written when the handle is made (and by jack_port_rename for own ports).
    char name[zavo::jack::kPortNameBytes] = {};
    char alias[2][zavo::jack::kPortNameBytes] = {};

    // Own ports: the buffer the program reads or writes (kMaxFrames samples, or a MIDI
    // buffer of the same bytes), the connections as the graph last said, the latency the
    // program set for the other direction.
    std::unique_ptr<float[]> buffer;
    std::atomic<uint64_t> connected[2] = {0, 0};
    jack_latency_range_t captureLatency{0, 0};
    jack_latency_range_t playbackLatency{0, 0};
    std::atomic<int> monitorRequests{0};

    bool isInput() const { return (flags & JackPortIsInput) != 0; }
    const char* shortName() const;
};
