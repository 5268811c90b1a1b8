#include "jack/jack_client.h"

#include <poll.h>
#include <pthread.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "jack/messages.h"

namespace zavo::jack {
namespace {

// How long the graph thread sleeps between looks when the kernel cannot tell it of changes.
constexpr int kGraphPollMs = 100;
// How often it looks whether the object's name still refers to the object it watches.
constexpr int kReplacedCheckMs = 1000;

}  // namespace

// --- The graph thread -----------------------------------------------------------------------

void JackClient::watchGraph() {
    // The kernel tells of every write to the object; where it cannot, the graph thread looks
    // every 100 ms.
    if (notifyFd_ >= 0) ::close(notifyFd_);
    notifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (notifyFd_ >= 0 && inotify_add_watch(notifyFd_, graph_.path().c_str(), IN_MODIFY) < 0) {
        ::close(notifyFd_);
        notifyFd_ = -1;
    }
}

void JackClient::followGraph() {
    pthread_setname_np(pthread_self(), "jack-graph");
    auto now = std::make_unique<Graph>();
    bool detached = false;
    auto lastReplacedCheck = std::chrono::steady_clock::now();
    while (!stopping_) {
        const int notify = notifyFd_;
        pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {notify, POLLIN, 0}};
        const int ready = poll(fds, notify >= 0 ? 2 : 1, notify >= 0 ? kReplacedCheckMs : kGraphPollMs);
        bool look = notify < 0;
        if (ready > 0) {
            char drain[4096];
            if ((fds[0].revents & POLLIN) != 0) [[maybe_unused]] const ssize_t r = ::read(wakeFd_, drain, 8);
            if (notify >= 0 && (fds[1].revents & POLLIN) != 0) {
                while (::read(notify, drain, sizeof drain) > 0) {
                }
                look = true;
            }
        }
        if (stopping_) break;
        if (const uint32_t size = pendingBufferSize_.load(); size != announcedBufferSize_.load()) {
            bufferSize_.store(size);
            if (active_ && bufferSizeChanged.fn != nullptr) bufferSizeChanged.fn(size, bufferSizeChanged.arg);
            announcedBufferSize_.store(size, std::memory_order_release);
        }
        if (zombie_ && !detached) {
            // Off the library's own threads, where a detach may wait for them.
            zavo_client_stop(zavo_);
            zavo_client_detach(zavo_);
            detached = true;
        }
        // On a clock of its own, not on a quiet poll: wake-ups may come more often than the
        // check's interval, and without inotify the poll never times out quietly.
        if (const auto at = std::chrono::steady_clock::now();
            at - lastReplacedCheck >= std::chrono::milliseconds(kReplacedCheckMs)) {
            lastReplacedCheck = at;
            if (graph_.replaced()) {
                // Removed or replaced (a clean-up of /dev/shm): this client's record goes into
                // the object the name has now, and that one is watched.
                updateGraph([](Graph&) { return false; });
                watchGraph();
                look = true;
            }
        }
        if (look && readGraph(*now)) graphChanged(*now);
    }
}

void JackClient::graphChanged(const Graph& now) {
    // The transport first: the audio thread reads it every cycle.
    adoptTransport(now.header);
    if (now.header.sequence == seen_->header.sequence) return;
    {
        std::lock_guard<std::mutex> lock(apiMutex_);
        const int index = clientIndexOf(now, uuid_);
        if (index >= 0) adoptConnections(now.clients[index]);
    }
    if (active_) tellChanges(*seen_, now);
    std::memcpy(seen_.get(), &now, sizeof(Graph));
}

void JackClient::adoptTransport(const GraphHeader& h) {
    std::lock_guard<std::mutex> lock(transportMutex_);
    TransportSnapshot t = transport_.load();
    // A copy read before this client's own latest change is older than what it holds.
    const bool newer = static_cast<int32_t>(h.sequence - t.sequence) >= 0;
    if (newer && (t.state != h.transportState || t.frame != h.transportFrame ||
                  t.reference != h.referencePosition)) {
        t.state = h.transportState;
        t.frame = h.transportFrame;
        t.reference = h.referencePosition;
        t.sequence = h.sequence;
        ++t.changes;
        transport_.store(t);
    }
    timebaseMaster_.store(h.timebaseOwner == uuid_ && timebaseFn_.load() != nullptr);
    // A request made by a client that has seen no cycle: the first one that has fixes it
    // at its next cycle, so that every client counts from the same position.
    if (h.referencePosition == kPositionPending && cycled_.load()) {
        const uint64_t at = cyclePosition_.load() + bufferSize_.load();
        updateGraph([&](Graph& graph) {
            if (graph.header.referencePosition != kPositionPending) return false;
            graph.header.referencePosition = at;
            return true;
        });
    }
}

void JackClient::tellChanges(const Graph& before, const Graph& now) {
    bool graphMoved = false;
    for (int i = 0; i < kGraphClients; ++i) {
        const GraphClient& a = before.clients[i];
        const GraphClient& b = now.clients[i];
        const bool was = a.used != 0, is = b.used != 0;
        const bool same = was && is && a.uuid == b.uuid;
        if (was && !same && clientRegistered.fn != nullptr)
            clientRegistered.fn(a.name, 0, clientRegistered.arg);
        if (is && !same && clientRegistered.fn != nullptr)
            clientRegistered.fn(b.name, 1, clientRegistered.arg);
        for (int e = 0; e < kGraphPortsPerClient; ++e) {
            const GraphPort& p = a.ports[e];
            const GraphPort& q = b.ports[e];
            const bool had = was && p.flags != 0;
            const bool has = is && q.flags != 0;
            const bool samePort = same && had && has && p.serial == q.serial;
            const uint32_t id = clientPortId(i, e);
            // Connections go to and from the system ports only: the port's channel set.
            const auto tell = [&](const GraphPort& port, int channel, int connect) {
                const bool input = (port.flags & JackPortIsInput) != 0;
                const uint32_t system =
                    (input ? kCapturePortIdBase : kPlaybackPortIdBase) + static_cast<uint32_t>(channel);
                portConnected.fn(input ? system : id, input ? id : system, connect, portConnected.arg);
            };
            for (int c = 0; c < kGraphChannels; ++c) {
                const bool wasOn = had && channelBit(p.connected, c);
                const bool isOn = has && channelBit(q.connected, c);
                if (wasOn == isOn && (samePort || !wasOn)) continue;
                graphMoved = true;
                if (portConnected.fn == nullptr) continue;
                if (wasOn && (!samePort || !isOn)) tell(p, c, 0);
                if (isOn && (!samePort || !wasOn)) tell(q, c, 1);
            }
            if (portRegistered.fn != nullptr) {
                if (had && !samePort) portRegistered.fn(id, 0, portRegistered.arg);
                if (has && !samePort) portRegistered.fn(id, 1, portRegistered.arg);
            }
            if (samePort && portRenamed.fn != nullptr &&
                std::strncmp(p.shortName, q.shortName, kPortShortNameBytes) != 0) {
                const std::string oldName = std::string(a.name) + ":" + p.shortName;
                const std::string newName = std::string(b.name) + ":" + q.shortName;
                portRenamed.fn(id, oldName.c_str(), newName.c_str(), portRenamed.arg);
            }
        }
    }
    if (graphMoved && graphOrder.fn != nullptr) graphOrder.fn(graphOrder.arg);
    if (graphMoved) tellLatencies();
}

void JackClient::tellLatencies() {
    // Capture first, then playback, as JACK programs expect: each direction's callback reads
    // what its ports receive and sets what they pass on.
    if (latency.fn == nullptr) return;
    latency.fn(JackCaptureLatency, latency.arg);
    latency.fn(JackPlaybackLatency, latency.arg);
}

void JackClient::adoptConnections(const GraphClient& record) {
    bool moved = false;
    for (int e = 0; e < kGraphPortsPerClient; ++e) {
        _jack_port* port = own_[e].get();
        if (port == nullptr || record.ports[e].serial != port->serial) continue;
        for (int w = 0; w < 2; ++w)
            if (port->connected[w].exchange(record.ports[e].connected[w]) != record.ports[e].connected[w])
                moved = true;
    }
    if (moved) rebuildRouting();
}

void JackClient::rebuildRouting() {
    auto next = std::make_unique<Routing>();
    for (auto& owned : own_) {
        _jack_port* port = owned.get();
        if (port == nullptr) continue;
        Routing::Port route{port, port->buffer.get(), port->type == kPortMidi, {}};
        uint64_t set[2] = {port->connected[0].load(), port->connected[1].load()};
        for (int c = 0; c < kGraphChannels; ++c)
            if (channelBit(set, c)) route.channels.push_back(c);
        (port->isInput() ? next->inputs : next->outputs).push_back(std::move(route));
    }
    routing_.replace(std::move(next));
}

}  // namespace zavo::jack

