/*
 * A JACK client built on the ZAVO client library. start checks the name, claims and locks a record
 * in the shared graph, attaches to the server, reads the driver facts and starts the graph thread.
 * activate publishes the record and starts the cycles, which deactivate and the destructor stop
 * again. Each cycle runs on the audio thread: it stamps the cycle's time, runs the transport,
 * calls the program's process callback directly or through its own thread, and mixes the outputs.
 * Notices the program must hear outside the cycle reach the graph thread through the wake eventfd.
 */
#include "jack/jack_client.h"

#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "jack/messages.h"
#include "platform/monotonic_clock.h"
#include "protocol/shared_region.h"

namespace zavo::jack {
namespace {

void copyName(char* target, size_t size, const std::string& text) {
    std::snprintf(target, size, "%s", text.c_str());
}

}  // namespace

// --- Opening and closing -------------------------------------------------------------------

JackClient::JackClient() {
    // Both start at 0 and are private to the process: a cycle posts cycleStart_ and waits on
    // cycleEnd_.
    sem_init(&cycleStart_, 0, 0);
    sem_init(&cycleEnd_, 0, 0);
}

// On a failed start the unique_ptr deletes the half-built client, and the destructor checks each
// resource before it lets go of it.
JackClient* JackClient::open(const char* name, jack_options_t options, jack_status_t* status) {
    std::unique_ptr<JackClient> client(new JackClient);
    if (!client->start(name, options, status)) return nullptr;
    return client.release();
}

bool JackClient::start(const char* wanted, jack_options_t options, jack_status_t* status) {
    int bits = 0;
    const auto fail = [&](int why) {
        *status = static_cast<jack_status_t>(bits | why | JackFailure);
        return false;
    };
    // A name needs 1 to kClientNameBytes − 1 characters and no ':', which separates client and
    // port in JACK's full port names.
    if (wanted == nullptr || *wanted == 0 || std::strlen(wanted) >= kClientNameBytes ||
        std::strchr(wanted, ':') != nullptr) {
        reportError("jack_client_open: the client name must have 1 to %d characters and no ':'",
                    kClientNameBytes - 1);
        return fail(JackInvalidOption);
    }
    std::string problem;
    if (!graph_.open(problem)) {
        reportError("jack_client_open: %s", problem.c_str());
        return fail(JackShmFailure);
    }
    // The name: unique among the live clients, with "-01" .. "-99" added unless the program
    // asked for the exact one.
    int recordIndex = -1;
    bool nameTaken = false;
    std::string chosen;
    // This runs under the graph's exclusive lock. With "synth" and "synth-01" taken, "synth" sets
    // JackNameNotUnique and becomes "synth-01"; that is taken too, so n = 2 gives "synth-02".
    // JackUseExactName, n = 100, or a suffixed name of 64 characters or more returns false, and
    // nothing is written.
    const bool ok = graph_.update(
        [&](Graph& graph) {
            chosen = wanted;
            for (int n = 1; clientIndexNamed(graph, chosen.c_str()) >= 0; ++n) {
                nameTaken = (options & JackUseExactName) != 0 || n > 99;
                if (nameTaken) return false;
                char suffix[8];
                std::snprintf(suffix, sizeof suffix, "-%02d", n);
                chosen = std::string(wanted) + suffix;
                bits |= JackNameNotUnique;
                nameTaken = chosen.size() >= kClientNameBytes;
                if (nameTaken) return false;
            }
            // Takes the first free record whose byte lock this open can get. Records of ended
            // owners count as free, because update has already cleared them from the copy.
            for (int i = 0; i < kGraphClients && recordIndex < 0; ++i)
                if (graph.clients[i].used == 0 && graph_.lockRecord(i)) recordIndex = i;
            if (recordIndex < 0) return false;
            GraphClient& record = graph.clients[recordIndex];
            std::memset(&record, 0, sizeof record);
            record.used = 1;
            record.pid = static_cast<uint32_t>(getpid());
            record.uuid = graph.header.nextUuid++;
            copyName(record.name, sizeof record.name, chosen);
            uuid_ = record.uuid;
            return true;
        },
        problem);
    // A false from the lambda does not fail update, so ok is false only when the object could not
    // be opened, locked, read or written. A name clash or a full graph shows up through nameTaken
    // and recordIndex instead.
    if (!ok) {
        reportError("jack_client_open: %s", problem.c_str());
        return fail(JackShmFailure);
    }
    if (nameTaken) {
        reportError("jack_client_open: a client named \"%s\" exists already", wanted);
        return fail(JackNameNotUnique);
    }
    if (recordIndex < 0) {
        reportError("jack_client_open: all %d JACK clients of the ZAVO server are in use",
                    kGraphClients);
        return fail(0);
    }
    // From here on the destructor removes the record, even when a later step of start fails.
    record_ = recordIndex;
    copyName(name_, sizeof name_, chosen);
    // When the object is replaced, publish runs inside update and may call lockRecord there, which
    // graph_'s recursive mutex allows.
    graph_.setRestore([this](Graph& graph) { publish(graph); });

    ZavoClientOptions zavoOptions;
    zavo_client_default_options(&zavoOptions);
    zavoOptions.name = name_;
    zavoOptions.startServer =
        (options & JackNoStartServer) == 0 && std::getenv("JACK_NO_START_SERVER") == nullptr;
    zavo_ = zavo_client_create(&zavoOptions);
    if (zavo_ == nullptr) return fail(JackInitFailure);
    zavo_client_set_rate_callback(zavo_, rateEntry, this);
    zavo_client_set_server_callback(zavo_, serverEntry, this);
    zavo_client_set_xrun_callback(zavo_, xrunEntry, this);
    zavo_client_set_reset_callback(zavo_, resetEntry, this);
    if (const int32_t r = zavo_client_attach(zavo_); r != ZAVO_OK) {
        reportError("Cannot connect to the ZAVO server: %s", zavo_client_last_error(zavo_));
        return fail(JackServerFailed);
    }
    // refreshFacts leaves both values at 0 when the library gives no facts, so that case also ends
    // here.
    refreshFacts();
    if (rate_.load() == 0 || bufferSize_.load() == 0) {
        reportError("jack_client_open: the ZAVO server's driver reports no rate or buffer size");
        return fail(JackServerError);
    }
    // Watched before the first look: no write after the look goes unnoticed.
    watchGraph();
    seen_ = std::make_unique<Graph>();
    // A failed read leaves seen_ zeroed, which reads as a graph without clients.
    if (!graph_.read(*seen_, problem)) std::memset(seen_.get(), 0, sizeof(Graph));
    // Non-blocking, so waking from the audio thread never blocks; if eventfd fails, wakeFd_ stays
    // at -1 and waking does nothing.
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    graphThread_ = std::thread([this] { followGraph(); });
    *status = static_cast<jack_status_t>(bits);
    return true;
}

// The order is: cycles stop, the graph thread is woken and joined, the server connection goes, and
// only then is the record removed from the graph.
JackClient::~JackClient() {
    if (active_) deactivate();
    stopping_ = true;
    wakeGraphThread();
    if (graphThread_.joinable()) graphThread_.join();
    if (zavo_ != nullptr) zavo_client_destroy(zavo_);
    if (record_ >= 0) {
        std::string problem;
        // With no restore hook, a replaced object is not given the record back only for it to be
        // removed.
        graph_.setRestore(nullptr);
        graph_.update(
            [&](Graph& graph) {
                if (graph.header.timebaseOwner == uuid_) graph.header.timebaseOwner = 0;
                const int index = clientIndexOf(graph, uuid_);
                if (index >= 0) std::memset(&graph.clients[index], 0, sizeof(GraphClient));
                // The last client leaves the transport as a new server finds it: stopped at 0.
                bool others = false;
                for (const GraphClient& c : graph.clients) others = others || c.used != 0;
                if (!others) {
                    graph.header.transportState = kTransportStopped;
                    graph.header.transportFrame = 0;
                    graph.header.referencePosition = kPositionPending;
                }
                // Nothing is written, not even the transport reset, when the record was already
                // gone.
                return index >= 0;
            },
            problem);
        // The byte lock is released only after the record is zeroed, so other processes see the
        // record as alive until then.
        graph_.unlockRecord(record_);
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
    if (notifyFd_ >= 0) ::close(notifyFd_);
    sem_destroy(&cycleStart_);
    sem_destroy(&cycleEnd_);
}

// Keeps the previous facts when the library gives none. Negative counts and latencies become 0,
// and channel counts are clamped to 128, the width of a port's connection set. The rate is
// rounded, so 47999.6 gives 48000. rate_ and bufferSize_ are atomics the audio thread reads
// without factsMutex_.
void JackClient::refreshFacts() {
    ZavoDriverFacts facts{};
    if (zavo_client_driver_facts(zavo_, &facts) != ZAVO_OK) return;
    DriverView view;
    view.rate = static_cast<uint32_t>(std::lround(facts.sampleRate));
    view.bufferSize = static_cast<uint32_t>(std::max(facts.bufferSize, 0));
    view.inputs = std::clamp(facts.inputChannels, 0, kGraphChannels);
    view.outputs = std::clamp(facts.outputChannels, 0, kGraphChannels);
    view.inputLatency = static_cast<uint32_t>(std::max(facts.inputLatency, 0));
    view.outputLatency = static_cast<uint32_t>(std::max(facts.outputLatency, 0));
    for (int side = 0; side < 2; ++side) {
        const int count = side == 1 ? view.inputs : view.outputs;
        auto& names = side == 1 ? view.inputNames : view.outputNames;
        for (int c = 0; c < count; ++c) {
            ZavoChannelFacts channel{};
            zavo_client_channel_facts(zavo_, side, c, &channel);
            names.emplace_back(channel.name);
        }
    }
    rate_.store(view.rate);
    bufferSize_.store(view.bufferSize);
    std::lock_guard<std::mutex> lock(factsMutex_);
    facts_ = std::move(view);
}

DriverView JackClient::driver() const {
    std::lock_guard<std::mutex> lock(factsMutex_);
    return facts_;
}

// Rewrites this client's whole record from its own state. When no record carries its uuid, as in a
// replaced object, the first free record it can lock becomes its own and record_ moves there; it
// returns false when there is none.
bool JackClient::publish(Graph& graph) {
    // Our record, claimed anew where the object was replaced.
    int index = clientIndexOf(graph, uuid_);
    if (index < 0) {
        for (int i = 0; i < kGraphClients && index < 0; ++i)
            if (graph.clients[i].used == 0 && graph_.lockRecord(i)) index = i;
        if (index < 0) return false;
        record_ = index;
    }
    GraphClient& record = graph.clients[index];
    // The connections of ports the record has already are the object's: other programs
    // change them (jack_connect), and this process may not have seen that yet.
    GraphPort before[kGraphPortsPerClient];
    std::memcpy(before, record.ports, sizeof before);
    std::memset(&record, 0, sizeof record);
    record.used = 1;
    record.pid = static_cast<uint32_t>(getpid());
    record.uuid = uuid_;
    record.active = active_ ? 1 : 0;
    copyName(record.name, sizeof record.name, name_);
    for (int e = 0; e < kGraphPortsPerClient; ++e) {
        const _jack_port* port = own_[e].get();
        if (port == nullptr) continue;
        GraphPort& entry = record.ports[e];
        entry.flags = port->flags;
        entry.type = port->type;
        entry.serial = port->serial;
        // If the object's entry and the port both have serial 7, the object's sets stay, including
        // any jack_connect made by another program. A new serial, say 8, means a new port, and the
        // port's own sets are used.
        const bool known = before[e].flags != 0 && before[e].serial == port->serial;
        entry.connected[0] = known ? before[e].connected[0] : port->connected[0].load();
        entry.connected[1] = known ? before[e].connected[1] : port->connected[1].load();
        copyName(entry.shortName, sizeof entry.shortName, port->shortName());
    }
    return true;
}

bool JackClient::readGraph(Graph& graph) {
    std::string problem;
    if (graph_.read(graph, problem)) return true;
    if (!graphProblemTold_.exchange(true)) reportError("%s", problem.c_str());
    return false;
}

bool JackClient::updateGraph(const std::function<bool(Graph&)>& change) {
    std::string problem;
    // false here means the object itself failed, never that `change` declined.
    if (graph_.update(change, problem)) return true;
    reportError("%s", problem.c_str());
    return false;
}

// --- Activation ----------------------------------------------------------------------------

int JackClient::activate() {
    std::lock_guard<std::mutex> lock(apiMutex_);
    if (active_) return 0;
    if (zombie_) return -1;
    // Every driver channel, once: connections then change only what this process sums,
    // never the server's buffers, which the server would re-create for every client.
    const DriverView d = driver();
    std::vector<int32_t> inputs(static_cast<size_t>(d.inputs)), outputs(static_cast<size_t>(d.outputs));
    for (int c = 0; c < d.inputs; ++c) inputs[static_cast<size_t>(c)] = c;
    for (int c = 0; c < d.outputs; ++c) outputs[static_cast<size_t>(c)] = c;
    zavo_client_set_process_callback(zavo_, cycleEntry, this);
    if (zavo_client_set_channels(zavo_, inputs.data(), d.inputs, outputs.data(), d.outputs) !=
        ZAVO_OK) {
        reportError("jack_activate: %s", zavo_client_last_error(zavo_));
        return -1;
    }
    // The program's thread function runs on a thread of its own, which deactivate joins.
    if (processThread.fn != nullptr && !processThread_.joinable()) {
        processThread_ = std::thread([this] {
            pthread_setname_np(pthread_self(), "jack-process");
            processThread.fn(processThread.arg);
        });
    }
    // The size the program knows from jack_get_buffer_size: no notice for it.
    announcedBufferSize_.store(bufferSize());
    pendingBufferSize_.store(bufferSize());
    // Set before publishing so the record's active field is 1; cleared again when publishing or
    // starting fails.
    active_ = true;
    if (!updateGraph([this](Graph& graph) { return publish(graph); })) {
        active_ = false;
        return -1;
    }
    if (zavo_client_start(zavo_) != ZAVO_OK) {
        reportError("jack_activate: %s", zavo_client_last_error(zavo_));
        active_ = false;
        return -1;
    }
    tellLatencies();
    return 0;
}

int JackClient::deactivate() {
    // Called before apiMutex_ is taken, so the wait of up to a second holds up no other API call.
    letLastOutputPlay();
    {
        std::lock_guard<std::mutex> lock(apiMutex_);
        if (!active_) return 0;
        zavo_client_stop(zavo_);
        // Waits for a cycle under way; from now on no cycle calls the program.
        zavo_client_set_process_callback(zavo_, nullptr, nullptr);
        active_ = false;
        // An inactive client has no connections.
        for (auto& port : own_)
            if (port != nullptr) port->connected[0] = port->connected[1] = 0;
        // publish keeps the object's sets for ports whose serial did not change, so clearing
        // port->connected alone would leave them in place; the lambda clears the record's sets
        // itself. Nothing is written when publish finds no record.
        updateGraph([this](Graph& graph) {
            if (!publish(graph)) return false;
            for (GraphPort& entry : graph.clients[record_].ports) entry.connected[0] = entry.connected[1] = 0;
            return true;
        });
        rebuildRouting();
    }
    // Done outside apiMutex_. The extra post of cycleStart_ wakes a wait on it with
    // processThreadEnding_ set, and the flag is cleared after the join for a later activation.
    if (processThread_.joinable()) {
        processThreadEnding_ = true;
        sem_post(&cycleStart_);
        processThread_.join();
        processThreadEnding_ = false;
    }
    return 0;
}

void JackClient::letLastOutputPlay() {
    // What the latest cycles took is still on its way to the device; when this client is the
    // server's last, the driver stops as it leaves and would cut it off. A program that closes
    // once its last sound went out expects it heard (the cycles go on meanwhile).
    const int64_t handedOver = lastOutputNs_.load();
    const uint32_t rate = sampleRate();
    // Nothing to wait for when no output has been handed over yet (0), the client is inactive or
    // there is no rate.
    if (!active_ || handedOver == 0 || rate == 0) return;
    const DriverView d = driver();
    // With an output latency of 256 frames, a buffer of 512 and 48000 Hz, the last handed-over
    // cycle plays (256 + 2 × 512) × 10⁹ / 48000 ≈ 26.7 ms after its start; the sleep is the rest
    // of that, capped at one second.
    const int64_t playedAt =
        handedOver + (int64_t{d.outputLatency} + 2 * int64_t{bufferSize()}) * 1000000000 / rate;
    const int64_t wait = std::min<int64_t>(playedAt - monotonicNanoseconds(), 1000000000);
    if (wait > 0) std::this_thread::sleep_for(std::chrono::nanoseconds(wait));
}

// --- The cycle (audio thread) -------------------------------------------------------------

void JackClient::cycleEntry(void* user, const float* const* inputs, int32_t inputCount,
                            float* const* outputs, int32_t outputCount, int32_t frames) {
    static_cast<JackClient*>(user)->cycle(inputs, inputCount, outputs, outputCount, frames);
}

// Runs once, on the audio thread: records the thread's id and whether it runs under SCHED_FIFO or
// SCHED_RR, then calls the program's thread init callback on it.
void JackClient::firstCycle() {
    firstCycleDone_ = true;
    audioThread_.store(pthread_self());
    int policy = SCHED_OTHER;
    sched_param param{};
    pthread_getschedparam(pthread_self(), &policy, &param);
    realtime_.store(policy == SCHED_FIFO || policy == SCHED_RR);
    if (threadInit.fn != nullptr) threadInit.fn(threadInit.arg);
}

void JackClient::cycle(const float* const* inputs, int32_t inputCount, float* const* outputs,
                       int32_t outputCount, int32_t frames) {
    if (!firstCycleDone_) firstCycle();
    if (frames <= 0 || zombie_.load(std::memory_order_relaxed)) return;
    int64_t startNs = 0, position = 0;
    // Without the library's cycle time, the start comes from the monotonic clock and the position
    // stays 0.
    if (zavo_client_cycle_time(zavo_, &startNs, &position) != ZAVO_OK) startNs = monotonicNanoseconds();
    // A sequence lock: the count goes up by one before the stores and by one more after them with
    // release, so a position and start time are bracketed by distinct counts a reader can compare.
    const uint32_t s = cycleSequence_.load(std::memory_order_relaxed);
    cycleSequence_.store(s + 1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    cyclePosition_.store(static_cast<uint64_t>(position), std::memory_order_relaxed);
    cycleStartNs_.store(startNs, std::memory_order_relaxed);
    cycleSequence_.store(s + 2, std::memory_order_release);
    cycled_.store(true, std::memory_order_release);

    const jack_nframes_t n = static_cast<jack_nframes_t>(frames);
    // With 512 announced and a cycle of 256, the exchange returns 512 and the graph thread is
    // woken. The next 256-frame cycle finds 256 already pending and wakes nobody, so each new size
    // wakes the thread once.
    if (announcedBufferSize_.load(std::memory_order_acquire) != n) {
        // A new buffer size is told to the program on the graph thread, as every notice, and
        // before its process callback sees the size: until then the cycle is silence.
        if (pendingBufferSize_.exchange(n, std::memory_order_acq_rel) != n) wakeGraphThread();
        return;
    }
    runTransport(n, static_cast<uint64_t>(position), startNs);

    const Routing* routing = routing_.acquire();
    fillInputs(*routing, inputs, inputCount, frames);
    // After a failed process callback the inputs are still filled and the outputs still mixed, but
    // the program is not called.
    if (!processFailed_.load(std::memory_order_relaxed)) {
        // The frame count is handed over in waitFrames_, and the audio thread blocks on cycleEnd_,
        // retrying on EINTR, so the program's thread runs within the cycle.
        if (processThread.fn != nullptr) {
            waitFrames_.store(n, std::memory_order_relaxed);
            sem_post(&cycleStart_);
            while (sem_wait(&cycleEnd_) != 0 && errno == EINTR) {
            }
        } else if (process.fn != nullptr && process.fn(n, process.arg) != 0) {
            // A process callback that fails takes its client out of the graph, as JACK does.
            processFailed_.store(true, std::memory_order_relaxed);
        }
    }
    if (timebaseMaster_.load(std::memory_order_relaxed)) {
        const JackTimebaseCallback fn = timebaseFn_.load(std::memory_order_acquire);
        if (fn != nullptr) {
            // moved is 1 on the first cycle after a transport change, judged by the change count
            // this callback saw last.
            const uint32_t changes = transport_.load().changes;
            const bool moved = changes != timebaseSeen_;
            timebaseSeen_ = changes;
            fn(cycleTransportState_, n, &position_, moved ? 1 : 0,
               timebaseArg_.load(std::memory_order_relaxed));
        }
    }
    // lastOutputNs_ moves only on cycles that mixed output, for letLastOutputPlay.
    if (mixOutputs(*routing, outputs, outputCount, frames))
        lastOutputNs_.store(startNs, std::memory_order_relaxed);
    routing_.release();
}

// unique_1 is set first and unique_2 last from one counter, so a copy whose two values differ was
// taken mid-update. The frame is cut to the 32 bits of jack_nframes_t.
void JackClient::runTransport(jack_nframes_t frames, uint64_t position, int64_t startNs) {
    (void)frames;
    const TransportSnapshot t = transport_.load();
    cycleTransportState_ = static_cast<jack_transport_state_t>(t.state);
    ++positionUnique_;
    position_.unique_1 = positionUnique_;
    position_.usecs = static_cast<jack_time_t>(startNs / 1000);
    position_.frame_rate = rate_.load(std::memory_order_relaxed);
    position_.frame = static_cast<jack_nframes_t>(transportFrameAt(t, position));
    // Bar, beat and tick are the timebase master's, for its own cycle.
    if (!timebaseMaster_.load(std::memory_order_relaxed))
        position_.valid = static_cast<jack_position_bits_t>(0);
    position_.unique_2 = positionUnique_;
    // The sync callback runs only on the first cycle after a transport change.
    if (t.changes != transportSeen_) {
        transportSeen_ = t.changes;
        const JackSyncCallback fn = syncFn_.load(std::memory_order_acquire);
        if (fn != nullptr) fn(cycleTransportState_, &position_, syncArg_.load(std::memory_order_relaxed));
    }
}


// The argument is stored first and the function after it with release, so a cycle that loads the
// function with acquire also sees its argument.
void JackClient::setSync(JackSyncCallback fn, void* arg) {
    syncArg_.store(arg, std::memory_order_relaxed);
    syncFn_.store(fn, std::memory_order_release);
}

// --- The library's notification thread ------------------------------------------------------

void JackClient::rateEntry(void* user, double rate) {
    auto& self = *static_cast<JackClient*>(user);
    // Rounded, so 44100.0 gives 44100 and 47999.6 gives 48000. rate_ ends up with this rate even
    // where refreshFacts stored another.
    const jack_nframes_t frames = static_cast<jack_nframes_t>(std::lround(rate));
    // The server also announces a rate its driver only confirmed: only a change is told.
    const jack_nframes_t before = self.rate_.load();
    self.refreshFacts();
    self.rate_.store(frames);
    if (frames != before && self.active_ && self.sampleRateChanged.fn != nullptr)
        self.sampleRateChanged.fn(frames, self.sampleRateChanged.arg);
}

void JackClient::resetEntry(void* user, int32_t) {
    // The driver came back: its facts (channel names, latencies) may be new. A new buffer
    // size is told by the cycle, before the first cycle of that size.
    static_cast<JackClient*>(user)->refreshFacts();
}

void JackClient::serverEntry(void* user, int32_t event) {
    if (event == ZAVO_SERVER_LOST) static_cast<JackClient*>(user)->becomeZombie("the ZAVO server has ended");
}

void JackClient::xrunEntry(void* user, int32_t kind, uint32_t count) {
    auto& self = *static_cast<JackClient*>(user);
    // Only this client's own dropouts: a cycle that went out without someone else's output
    // was whole for this one.
    if (kind == ZAVO_XRUN_INCOMPLETE_CYCLE || !self.active_ || self.xrun.fn == nullptr) return;
    // One call per dropout, at most 64 per notice.
    for (uint32_t i = 0; i < count && i < 64; ++i) self.xrun.fn(self.xrun.arg);
}

void JackClient::becomeZombie(const char* reason) {
    // exchange lets only the first report run the callbacks.
    if (zombie_.exchange(true)) return;
    if (infoShutdown.fn != nullptr)
        infoShutdown.fn(static_cast<jack_status_t>(JackFailure | JackServerError), reason,
                        infoShutdown.arg);
    if (shutdown.fn != nullptr) shutdown.fn(shutdown.arg);
    // The graph thread lets go of the server: a JACK client does not come back by itself.
    wakeGraphThread();
}

void JackClient::wakeGraphThread() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t w = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace zavo::jack
