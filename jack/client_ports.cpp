/*
 * Manages this client's ports and its view of everyone else's, on top of a shared Graph that is
 * read with readGraph and changed through updateGraph. Own ports live in the own_ table, indexed
 * by entry. Handles for system channels and for other clients' ports are built on demand and
 * cached in others_ by id. Handles that are replaced or unregistered move to retired_ rather than
 * being freed. Each change to an own port is published to the graph, and rebuildRouting then
 * refreshes routing. A connection always joins one client port to one driver channel, and it is
 * stored as a channel bit set on the client port.
 */
#include "jack/jack_client.h"

#include <regex.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "jack/messages.h"
#include "jack/midi_buffer.h"
#include "protocol/shared_region.h"

// Returns the text after the first colon, or the whole name if there is none; for example,
// "synth:out_1" gives "out_1".
const char* _jack_port::shortName() const {
    const char* colon = std::strchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

namespace zavo::jack {
namespace {

// A null type counts as audio. Any string that is neither the audio nor the MIDI type gives 0, and
// callers treat 0 as unknown.
uint32_t typeOf(const char* type) {
    if (type == nullptr || std::strcmp(type, JACK_DEFAULT_AUDIO_TYPE) == 0) return kPortAudio;
    if (std::strcmp(type, JACK_DEFAULT_MIDI_TYPE) == 0) return kPortMidi;
    return 0;
}

}  // namespace

// Every value other than kPortMidi, 0 included, maps to the audio type name.
const char* typeName(uint32_t type) {
    return type == kPortMidi ? JACK_DEFAULT_MIDI_TYPE : JACK_DEFAULT_AUDIO_TYPE;
}

// --- Ports ----------------------------------------------------------------------------------

_jack_port* JackClient::registerPort(const char* shortName, const char* type, unsigned long flags) {
    const uint32_t kind = typeOf(type);
    // The length must stay below kPortShortNameBytes, so the name fits with its terminator.
    if (shortName == nullptr || *shortName == 0 || std::strlen(shortName) >= kPortShortNameBytes) {
        reportError("jack_port_register: a port name must have 1 to %d characters",
                    kPortShortNameBytes - 1);
        return nullptr;
    }
    if (kind == 0) {
        reportError("jack_port_register: port type \"%s\" is unknown (audio and MIDI only)", type);
        return nullptr;
    }
    // Exactly one direction bit must be set; both set, or neither, is rejected.
    if (((flags & JackPortIsInput) != 0) == ((flags & JackPortIsOutput) != 0)) {
        reportError("jack_port_register: a port is either an input or an output");
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(apiMutex_);
    int entry = -1;
    // One pass both picks the first free entry and rejects a short name that one of this client's
    // ports already uses.
    for (int e = 0; e < kGraphPortsPerClient; ++e) {
        if (own_[e] == nullptr) {
            if (entry < 0) entry = e;
        } else if (std::strcmp(own_[e]->shortName(), shortName) == 0) {
            reportError("jack_port_register: %s:%s exists already", name_, shortName);
            return nullptr;
        }
    }
    if (entry < 0) {
        reportError("jack_port_register: a client has at most %d ports here", kGraphPortsPerClient);
        return nullptr;
    }
    auto port = std::make_unique<_jack_port>();
    port->client = this;
    port->kind = PortKind::Own;
    port->id = clientPortId(record_, entry);
    // Only these five flag bits are kept; any other bit the caller passes is dropped.
    port->flags = static_cast<uint32_t>(flags) & (JackPortIsInput | JackPortIsOutput | JackPortIsPhysical |
                                                  JackPortCanMonitor | JackPortIsTerminal);
    port->type = kind;
    port->entry = entry;
    // The counter is shared by every registration in the process, and the pid fills the upper
    // bits. handleFor and connect compare serials to tell a new port in a reused entry from the
    // one seen before.
    static std::atomic<uint32_t> serials{0};
    port->serial = ++serials + static_cast<uint32_t>(getpid()) * 65536u;
    std::snprintf(port->name, sizeof port->name, "%s:%s", name_, shortName);
    // The buffer is kMaxFrames zeroed floats. A MIDI port lays a MIDI buffer over the same bytes,
    // sized for the current cycle length.
    port->buffer.reset(new float[kMaxFrames]());
    if (kind == kPortMidi) resetMidiBuffer(port->buffer.get(), kMaxFrames * sizeof(float), bufferSize());
    _jack_port* handle = port.get();
    own_[entry] = std::move(port);
    // If publishing fails, the entry is emptied again so the table matches the graph, and the
    // unique_ptr frees the port.
    if (!updateGraph([this](Graph& graph) { return publish(graph); })) {
        own_[entry].reset();
        return nullptr;
    }
    rebuildRouting();
    return handle;
}

int JackClient::unregisterPort(_jack_port* port) {
    if (!mine(port)) return -1;
    std::lock_guard<std::mutex> lock(apiMutex_);
    const int entry = port->entry;
    // Out of the table first; its buffer goes once no cycle reads it.
    std::unique_ptr<_jack_port> gone = std::move(own_[entry]);
    // Routing is rebuilt before the graph write, so the cycle stops using the port even while the
    // publish is pending. The result of updateGraph does not change the return value.
    rebuildRouting();
    updateGraph([this](Graph& graph) { return publish(graph); });
    // The handle itself stays valid memory until close: a program may still hold it.
    gone->kind = PortKind::Other;
    gone->flags = 0;
    retired_.push_back(std::move(gone));
    return 0;
}

int JackClient::renamePort(_jack_port* port, const char* shortName) {
    if (!mine(port) || shortName == nullptr || *shortName == 0 ||
        std::strlen(shortName) >= kPortShortNameBytes)
        return -1;
    std::lock_guard<std::mutex> lock(apiMutex_);
    // Only the text after the client prefix changes; the entry, id and serial stay the same.
    std::snprintf(port->name, sizeof port->name, "%s:%s", name_, shortName);
    return updateGraph([this](Graph& graph) { return publish(graph); }) ? 0 : -1;
}

// Creates the handle on first use and caches it in others_ under base plus channel. The channel is
// zero-based and the name one-based, so capture channel 0 becomes "system:capture_1". The callers
// here hold apiMutex_ when they call it.
_jack_port* JackClient::systemPort(bool capture, int channel) {
    const uint32_t id = (capture ? kCapturePortIdBase : kPlaybackPortIdBase) + static_cast<uint32_t>(channel);
    auto& slot = others_[id];
    if (slot == nullptr) {
        const DriverView d = driver();
        slot = std::make_unique<_jack_port>();
        slot->client = this;
        slot->kind = capture ? PortKind::Capture : PortKind::Playback;
        slot->id = id;
        slot->channel = channel;
        slot->flags = (capture ? JackPortIsOutput : JackPortIsInput) | JackPortIsPhysical | JackPortIsTerminal;
        std::snprintf(slot->name, sizeof slot->name, "system:%s_%d", capture ? "capture" : "playback",
                      channel + 1);
        const auto& names = capture ? d.inputNames : d.outputNames;
        // When the driver names this channel, that name becomes the port's first alias.
        if (static_cast<size_t>(channel) < names.size())
            std::snprintf(slot->alias[0], sizeof slot->alias[0], "%s", names[static_cast<size_t>(channel)].c_str());
    }
    return slot.get();
}

std::string JackClient::fullName(const Graph& graph, int record, int entry) const {
    return std::string(graph.clients[record].name) + ":" + graph.clients[record].ports[entry].shortName;
}

// For this client's own record, the live own_ handle is returned if that entry is occupied.
// Otherwise a cached handle is used, and it is rebuilt when the graph's serial differs. For
// example, if another client drops entry 3 and registers a new port there, the old handle goes to
// retired_ (still valid memory) and a fresh one takes its place.
_jack_port* JackClient::handleFor(const Graph& graph, int record, int entry) {
    const GraphClient& client = graph.clients[record];
    if (client.uuid == uuid_ && own_[entry] != nullptr) return own_[entry].get();
    const GraphPort& p = client.ports[entry];
    const uint32_t id = clientPortId(record, entry);
    auto& slot = others_[id];
    if (slot == nullptr || slot->serial != p.serial) {
        if (slot != nullptr) retired_.push_back(std::move(slot));
        slot = std::make_unique<_jack_port>();
        slot->client = this;
        slot->kind = PortKind::Other;
        slot->id = id;
        slot->serial = p.serial;
        slot->flags = p.flags;
        slot->type = p.type;
        slot->entry = entry;
        std::snprintf(slot->name, sizeof slot->name, "%s", fullName(graph, record, entry).c_str());
    }
    return slot.get();
}

// Resolution runs in a fixed order. It first tries numbered system names, then the driver's
// channel names, then "client:port" in the graph. Found holds the kind, the record (-1 for system
// ports), the index (a channel or an entry), the flags and the type.
bool JackClient::find(const Graph& graph, const char* name, Found& found) const {
    if (name == nullptr) return false;
    const DriverView d = driver();
    int channel = 0;
    char rest = 0;
    for (const bool capture : {true, false}) {
        const char* format = capture ? "system:capture_%d%c" : "system:playback_%d%c";
        const int count = capture ? d.inputs : d.outputs;
        // The trailing %c makes sscanf return 2 when anything follows the digits, so only an exact
        // name passes. For example, with 4 inputs "system:capture_2" gives channel index 1, while
        // "system:capture_2x" and "system:capture_5" fall through.
        if (std::sscanf(name, format, &channel, &rest) == 1 && channel >= 1 && channel <= count) {
            found = {capture ? PortKind::Capture : PortKind::Playback, -1, channel - 1,
                     static_cast<uint32_t>((capture ? JackPortIsOutput : JackPortIsInput) |
                                           JackPortIsPhysical | JackPortIsTerminal),
                     kPortAudio};
            return true;
        }
        // The channels' names are the system ports' aliases.
        const auto& names = capture ? d.inputNames : d.outputNames;
        for (int c = 0; c < count; ++c)
            if (!names[static_cast<size_t>(c)].empty() && names[static_cast<size_t>(c)] == name) {
                found = {capture ? PortKind::Capture : PortKind::Playback, -1, c,
                         static_cast<uint32_t>((capture ? JackPortIsOutput : JackPortIsInput) |
                                               JackPortIsPhysical | JackPortIsTerminal),
                         kPortAudio};
                return true;
            }
    }
    // The client name is the text before the first colon; the rest must match a port's short name.
    const char* colon = std::strchr(name, ':');
    if (colon == nullptr) return false;
    const std::string client(name, static_cast<size_t>(colon - name));
    const int record = clientIndexNamed(graph, client.c_str());
    if (record < 0) return false;
    for (int e = 0; e < kGraphPortsPerClient; ++e) {
        const GraphPort& p = graph.clients[record].ports[e];
        // A zero flags word marks an unused entry. The comparison is bounded by the short-name
        // buffer size.
        if (p.flags != 0 && std::strncmp(p.shortName, colon + 1, kPortShortNameBytes) == 0) {
            // The port counts as own when the record's uuid is this client's uuid.
            found = {graph.clients[record].uuid == uuid_ ? PortKind::Own : PortKind::Other, record, e,
                     p.flags, p.type};
            return true;
        }
    }
    return false;
}

_jack_port* JackClient::portByName(const char* name) {
    auto graph = std::make_unique<Graph>();
    // The graph is read before apiMutex_ is taken. Only the lookup and the building of handles run
    // under the lock.
    if (!readGraph(*graph)) return nullptr;
    std::lock_guard<std::mutex> lock(apiMutex_);
    Found found;
    if (!find(*graph, name, found)) return nullptr;
    if (found.kind == PortKind::Capture || found.kind == PortKind::Playback)
        return systemPort(found.kind == PortKind::Capture, found.index);
    return handleFor(*graph, found.record, found.index);
}

// Ids are checked in order: capture channels, then playback channels, then client ports. For a
// client port with P ports per client, the id P*2+4 gives (id-1)/P = 2 as the record and the
// remainder 3 as the entry. An id of 0 is rejected.
_jack_port* JackClient::portById(jack_port_id_t id) {
    const DriverView d = driver();
    std::unique_lock<std::mutex> lock(apiMutex_);
    if (id >= kCapturePortIdBase && id < kCapturePortIdBase + static_cast<uint32_t>(d.inputs))
        return systemPort(true, static_cast<int>(id - kCapturePortIdBase));
    if (id >= kPlaybackPortIdBase && id < kPlaybackPortIdBase + static_cast<uint32_t>(d.outputs))
        return systemPort(false, static_cast<int>(id - kPlaybackPortIdBase));
    if (id == 0 || id > static_cast<uint32_t>(kGraphClients * kGraphPortsPerClient)) return nullptr;
    const int record = static_cast<int>((id - 1) / kGraphPortsPerClient);
    const int entry = static_cast<int>((id - 1) % kGraphPortsPerClient);
    // apiMutex_ is released across readGraph and taken again afterwards, matching portByName,
    // which reads the graph without it.
    lock.unlock();
    auto graph = std::make_unique<Graph>();
    if (!readGraph(*graph)) return nullptr;
    lock.lock();
    // When the record or entry is empty in the current graph, any cached handle for that id is
    // still returned, otherwise null.
    if (graph->clients[record].used == 0 || graph->clients[record].ports[entry].flags == 0) {
        // A port just gone: the handle the program was told of, if any.
        const auto it = others_.find(id);
        return it != others_.end() ? it->second.get() : nullptr;
    }
    return handleFor(*graph, record, entry);
}

// An empty result gives null rather than an empty list. The caller frees only the array. Each text
// is stored once in names_, where duplicates share one copy, and it stays there for the life of
// the client.
const char** JackClient::nameList(const std::vector<std::string>& names) {
    if (names.empty()) return nullptr;
    auto** list = static_cast<const char**>(std::malloc((names.size() + 1) * sizeof(char*)));
    if (list == nullptr) return nullptr;
    // The texts stay with the client: programs free the list alone, and some keep the names
    // (as device names, say) for as long as they use the client.
    std::lock_guard<std::mutex> lock(namesMutex_);
    for (size_t i = 0; i < names.size(); ++i) list[i] = names_.insert(names[i]).first->c_str();
    list[names.size()] = nullptr;
    return list;
}

// A null or empty pattern applies no filter. A pattern that fails to compile gives null, after the
// other regex has been freed if it was compiled.
const char** JackClient::ports(const char* namePattern, const char* typePattern, unsigned long flags) {
    regex_t nameRegex{}, typeRegex{};
    const bool byName = namePattern != nullptr && *namePattern != 0;
    const bool byType = typePattern != nullptr && *typePattern != 0;
    if (byName && regcomp(&nameRegex, namePattern, REG_EXTENDED | REG_NOSUB) != 0) return nullptr;
    if (byType && regcomp(&typeRegex, typePattern, REG_EXTENDED | REG_NOSUB) != 0) {
        if (byName) regfree(&nameRegex);
        return nullptr;
    }
    std::vector<std::string> names;
    const auto consider = [&](const std::string& name, uint32_t portFlags, uint32_t type) {
        // Every requested flag bit must be present, so flags 0 matches every port; for example,
        // JackPortIsInput|JackPortIsPhysical selects only the system playback ports.
        if ((portFlags & flags) != flags) return;
        if (byName && regexec(&nameRegex, name.c_str(), 0, nullptr, 0) != 0) return;
        // The type pattern is matched against the type's name, not its number.
        if (byType && regexec(&typeRegex, typeName(type), 0, nullptr, 0) != 0) return;
        names.push_back(name);
    };
    const DriverView d = driver();
    const uint32_t physical = JackPortIsPhysical | JackPortIsTerminal;
    // System ports are listed first, in channel order.
    for (int c = 0; c < d.inputs; ++c)
        consider("system:capture_" + std::to_string(c + 1), JackPortIsOutput | physical, kPortAudio);
    for (int c = 0; c < d.outputs; ++c)
        consider("system:playback_" + std::to_string(c + 1), JackPortIsInput | physical, kPortAudio);
    auto graph = std::make_unique<Graph>();
    // If the graph cannot be read, the list holds only the system ports.
    if (readGraph(*graph))
        for (int i = 0; i < kGraphClients; ++i) {
            if (graph->clients[i].used == 0) continue;
            for (int e = 0; e < kGraphPortsPerClient; ++e) {
                const GraphPort& p = graph->clients[i].ports[e];
                if (p.flags != 0) consider(fullName(*graph, i, e), p.flags, p.type);
            }
        }
    if (byName) regfree(&nameRegex);
    if (byType) regfree(&typeRegex);
    return nameList(names);
}

const char** JackClient::connections(const _jack_port* port) {
    if (port == nullptr) return nullptr;
    auto graph = std::make_unique<Graph>();
    if (!readGraph(*graph)) return nullptr;
    std::vector<std::string> names;
    // A system port has no graph entry, so its connections come from scanning every client port's
    // bit set.
    if (port->kind == PortKind::Capture || port->kind == PortKind::Playback) {
        // Every client port with this channel in its set, of the matching direction.
        const bool capture = port->kind == PortKind::Capture;
        for (int i = 0; i < kGraphClients; ++i) {
            if (graph->clients[i].used == 0) continue;
            for (int e = 0; e < kGraphPortsPerClient; ++e) {
                const GraphPort& p = graph->clients[i].ports[e];
                // A capture port is an output, so only client inputs are checked for it; a
                // playback port gets only client outputs.
                if (p.flags == 0 || ((p.flags & JackPortIsInput) != 0) != capture) continue;
                if (channelBit(p.connected, port->channel)) names.push_back(fullName(*graph, i, e));
            }
        }
        return nameList(names);
    }
    Found found;
    // A client port must be found in the graph (record at least 0). Its set bits are then turned
    // into system names, capture names for an input and playback names for an output. For example,
    // an input with bits 0 and 2 set lists "system:capture_1" and "system:capture_3".
    if (!find(*graph, port->name, found) || found.record < 0) return nullptr;
    const GraphPort& p = graph->clients[found.record].ports[found.index];
    const bool input = (p.flags & JackPortIsInput) != 0;
    for (int c = 0; c < kGraphChannels; ++c)
        if (channelBit(p.connected, c))
            names.push_back(std::string(input ? "system:capture_" : "system:playback_") + std::to_string(c + 1));
    return nameList(names);
}

int JackClient::connectionCount(const _jack_port* port) {
    const char** list = connections(port);
    int n = 0;
    if (list != nullptr)
        while (list[n] != nullptr) ++n;
    // Only the array is freed; nameList keeps the texts.
    std::free(list);
    return n;
}

int JackClient::connect(const char* source, const char* destination, bool on) {
    const char* verb = on ? "jack_connect" : "jack_disconnect";
    int result = 0;
    auto graph = std::make_unique<Graph>();
    if (!readGraph(*graph)) return -1;
    Found from, to;
    if (!find(*graph, source, from)) {
        reportError("%s: there is no port named %s", verb, source != nullptr ? source : "(null)");
        return -1;
    }
    if (!find(*graph, destination, to)) {
        reportError("%s: there is no port named %s", verb, destination != nullptr ? destination : "(null)");
        return -1;
    }
    // The checks run in order: both names resolve, the direction runs from an output to an input,
    // exactly one side is a system port, and the types are equal.
    if ((from.flags & JackPortIsOutput) == 0 || (to.flags & JackPortIsInput) == 0) {
        reportError("%s: %s -> %s: a connection goes from an output port to an input port", verb,
                    source, destination);
        return -1;
    }
    // With "system:capture_1" as the source and "synth:in" as the destination, fromSystem is true,
    // so the client side is "synth:in" and the channel is 0.
    const bool fromSystem = from.kind == PortKind::Capture;
    const bool toSystem = to.kind == PortKind::Playback;
    if (fromSystem == toSystem) {
        reportError(fromSystem ? "%s: %s -> %s: the ZAVO server does not wire the driver's inputs to its outputs"
                               : "%s: %s -> %s: the ZAVO server has no routing between clients; a client's "
                                 "ports connect only to the system ports (the driver's channels)",
                    verb, source, destination);
        return -1;
    }
    if (from.type != to.type) {
        reportError("%s: %s -> %s: the ports are of different types", verb, source, destination);
        return -1;
    }
    const Found& client = fromSystem ? to : from;
    const int channel = fromSystem ? from.index : to.index;
    // The uuid and serial come from the snapshot read above. Inside the write, the record is
    // looked up again by uuid, and the serial check rejects a port that has since been replaced in
    // the same entry.
    const uint64_t targetUuid = graph->clients[client.record].uuid;
    const uint32_t serial = graph->clients[client.record].ports[client.index].serial;
    const bool written = updateGraph([&](Graph& g) {
        const int record = clientIndexOf(g, targetUuid);
        if (record < 0) {
            result = -1;
            return false;
        }
        GraphPort& p = g.clients[record].ports[client.index];
        if (p.serial != serial || p.flags == 0) {
            result = -1;
            return false;
        }
        // When the bit is already in the requested state, result becomes EEXIST for a connect and
        // -1 for a disconnect, and the lambda returns false without writing.
        if (channelBit(p.connected, channel) == on) {
            result = on ? EEXIST : -1;
            return false;
        }
        setChannelBit(p.connected, channel, on);
        return true;
    });
    if (!written) return -1;
    if (result != 0) return result;
    if (targetUuid == uuid_) {
        // Our own port: the next cycle routes it, without waiting for the graph thread.
        std::lock_guard<std::mutex> lock(apiMutex_);
        _jack_port* port = own_[client.index].get();
        if (port != nullptr && port->serial == serial) {
            // Both words of the local copy are read, changed and stored under apiMutex_. Only a
            // port with the same serial is updated.
            uint64_t set[2] = {port->connected[0].load(), port->connected[1].load()};
            setChannelBit(set, channel, on);
            port->connected[0] = set[0];
            port->connected[1] = set[1];
            rebuildRouting();
        }
    }
    return 0;
}

int JackClient::disconnectAll(_jack_port* port) {
    if (!mine(port)) return -1;
    std::lock_guard<std::mutex> lock(apiMutex_);
    // The local bits and routing are cleared before the graph write, so the cycle stops routing
    // the port at once.
    port->connected[0] = port->connected[1] = 0;
    rebuildRouting();
    const int entry = port->entry;
    return updateGraph([&](Graph& graph) {
               if (!publish(graph)) return false;
               GraphPort& p = graph.clients[record_].ports[entry];
               p.connected[0] = p.connected[1] = 0;
               return true;
           })
               ? 0
               : -1;
}

// System ports report the driver's latency only in their own direction, and ports of other clients
// always report {0, 0}. For example, an own output that is connected and has no value set gets
// {256, 256} in playback mode when outputLatency is 256.
jack_latency_range_t JackClient::latencyOf(const _jack_port* port, jack_latency_callback_mode_t mode) const {
    const DriverView d = driver();
    jack_latency_range_t range{0, 0};
    const bool capture = mode == JackCaptureLatency;
    switch (port->kind) {
        case PortKind::Capture:
            if (capture) range = {d.inputLatency, d.inputLatency};
            break;
        case PortKind::Playback:
            if (!capture) range = {d.outputLatency, d.outputLatency};
            break;
        case PortKind::Own:
            // What the program set, else the device's side its connections reach: a client's
            // output goes out in the cycle it was written, with nothing buffered between.
            if (capture && port->captureLatency.max != 0) return port->captureLatency;
            if (!capture && port->playbackLatency.max != 0) return port->playbackLatency;
            {
                const bool input = port->isInput();
                const bool connected = port->connected[0].load() != 0 || port->connected[1].load() != 0;
                if (connected && capture && input) range = {d.inputLatency, d.inputLatency};
                if (connected && !capture && !input) range = {d.outputLatency, d.outputLatency};
            }
            break;
        case PortKind::Other:
            break;
    }
    return range;
}

std::string JackClient::clientNameByUuid(uint64_t uuid) {
    auto graph = std::make_unique<Graph>();
    // An unreadable graph or an unknown uuid both give an empty string.
    if (!readGraph(*graph)) return {};
    const int index = clientIndexOf(*graph, uuid);
    return index >= 0 ? std::string(graph->clients[index].name) : std::string();
}

uint64_t JackClient::uuidOfClient(const char* name) {
    auto graph = std::make_unique<Graph>();
    if (name == nullptr || !readGraph(*graph)) return 0;
    const int index = clientIndexNamed(*graph, name);
    // A null name, an unreadable graph or an unknown name all give 0.
    return index >= 0 ? graph->clients[index].uuid : 0;
}

int JackClient::clientPid(const char* name) {
    auto graph = std::make_unique<Graph>();
    if (name == nullptr || !readGraph(*graph)) return 0;
    const int index = clientIndexNamed(*graph, name);
    // The pid comes from the graph's client record; it is 0 when the name is not found.
    return index >= 0 ? static_cast<int>(graph->clients[index].pid) : 0;
}

}  // namespace zavo::jack
