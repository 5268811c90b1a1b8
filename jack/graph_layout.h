#pragma once
// "ZAVOJackGraph": the ports and connections of every JACK client of this server, and the
// transport they share, in one shared object per user beside the region (/zavo.<uid>.
// ZAVOJackGraph, mode 0600, owner-checked on every open). Nobody maps it: every process
// copies it out with pread and writes what it changed back with pwrite, under an exclusive
// flock of the whole file, so that a truncated or replaced object is refused, never a fault.
//
// Who writes what (always under the file's exclusive flock):
//   client record       its owner: claims it, publishes its name, ports and activation,
//                       frees it at close
//   connections         any JACK process of the user (jack_connect names ports of others)
//   transport           any client (start, stop, locate); the first cycling client fixes a
//                       request's reference position
//   sequence            every writer, +1 per change
//
// A record is alive while its owner holds an open-file-description lock on the record's
// first byte: the kernel releases it however the owner ends, so readers skip the records of
// killed programs and the next claim reuses them.
//
// Connections exist only between a client's port and the driver's channels ("system" ports):
// an input port holds the capture channels it receives, an output port the playback channels
// it is summed into, as a 128-bit set each. Little-endian, no pointers, every offset pinned.

#include <cstddef>
#include <cstdint>

namespace zavo::jack {

inline constexpr char kGraphName[] = "ZAVOJackGraph";
inline constexpr uint32_t kGraphMagic = 0x5A4A4752;  // "ZJGR"
inline constexpr uint32_t kGraphVersion = 1;

inline constexpr int kGraphClients = 16;          // one per server slot
inline constexpr int kGraphPortsPerClient = 128;
inline constexpr int kGraphChannels = 128;        // the driver's channels, as the region's
inline constexpr int kClientNameBytes = 64;       // with its NUL: jack_client_name_size
inline constexpr int kPortShortNameBytes = 128;   // with its NUL

// Port types.
inline constexpr uint32_t kPortAudio = 1;
inline constexpr uint32_t kPortMidi = 2;

// The transport's states as stored (the API's numbers).
inline constexpr uint32_t kTransportStopped = 0;
inline constexpr uint32_t kTransportRolling = 1;
// A reference position not fixed yet: set by a client that has seen no cycle.
inline constexpr uint64_t kPositionPending = ~uint64_t{0};

struct GraphPort {
    uint32_t flags;            // JackPortFlags; 0: the entry is free
    uint32_t type;             // kPortAudio or kPortMidi
    uint32_t serial;           // changes whenever the entry gets a new port
    uint32_t reserved;
    uint64_t connected[2];     // bit c: driver channel c (capture for inputs, playback for outputs)
    char shortName[kPortShortNameBytes];
};
static_assert(offsetof(GraphPort, connected) == 16);
static_assert(offsetof(GraphPort, shortName) == 32);
static_assert(sizeof(GraphPort) == 160);

struct GraphClient {
    uint32_t used;             // 1 while claimed (alive only while its lock is held)
    uint32_t pid;              // the owner's process
    uint64_t uuid;             // jack_client_get_uuid
    uint32_t active;           // 1 between jack_activate and jack_deactivate
    uint32_t reserved;
    uint64_t reserved2;
    char name[kClientNameBytes];
    uint8_t reserved3[32];
    GraphPort ports[kGraphPortsPerClient];
};
static_assert(offsetof(GraphClient, uuid) == 8);
static_assert(offsetof(GraphClient, active) == 16);
static_assert(offsetof(GraphClient, name) == 32);
static_assert(offsetof(GraphClient, ports) == 128);
static_assert(sizeof(GraphClient) == 128 + kGraphPortsPerClient * 160);

struct GraphHeader {
    uint32_t magic;            // kGraphMagic
    uint32_t version;          // kGraphVersion
    uint32_t size;             // sizeof(Graph)
    uint32_t sequence;         // +1 per change
    uint32_t transportState;   // kTransportStopped or kTransportRolling
    uint32_t reserved;
    uint64_t transportFrame;   // the transport's frame at the reference position
    uint64_t referencePosition;  // driver sample position it refers to, or kPositionPending
    uint64_t nextUuid;         // the next client's uuid
    uint64_t timebaseOwner;    // uuid of the timebase master; 0: none
    uint8_t reserved2[72];
};
static_assert(offsetof(GraphHeader, transportState) == 16);
static_assert(offsetof(GraphHeader, transportFrame) == 24);
static_assert(offsetof(GraphHeader, referencePosition) == 32);
static_assert(offsetof(GraphHeader, nextUuid) == 40);
static_assert(offsetof(GraphHeader, timebaseOwner) == 48);
static_assert(sizeof(GraphHeader) == 128);

struct Graph {
    GraphHeader header;
    GraphClient clients[kGraphClients];
};
static_assert(offsetof(Graph, clients) == 128);
static_assert(sizeof(Graph) == 128 + kGraphClients * sizeof(GraphClient));

// Where client record `index` begins: the byte its owner locks.
inline constexpr uint64_t clientRecordOffset(int index) {
    return offsetof(Graph, clients) + static_cast<uint64_t>(index) * sizeof(GraphClient);
}

inline bool channelBit(const uint64_t (&set)[2], int channel) {
    return channel >= 0 && channel < kGraphChannels &&
           ((set[channel >> 6] >> (channel & 63)) & 1) != 0;
}
inline void setChannelBit(uint64_t (&set)[2], int channel, bool on) {
    if (channel < 0 || channel >= kGraphChannels) return;
    const uint64_t bit = uint64_t{1} << (channel & 63);
    set[channel >> 6] = on ? set[channel >> 6] | bit : set[channel >> 6] & ~bit;
}

}  // namespace zavo::jack
