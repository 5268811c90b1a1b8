// The JACK API of jack.h: clients, callbacks, ports, connections and time, each a check of
// its arguments and a call on the client (jack_client.h).

#include <jack/jack.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "jack/jack_client.h"
#include "jack/messages.h"
#include "protocol/shared_region.h"

using zavo::jack::clientOf;
using zavo::jack::handleOf;
using zavo::jack::JackClient;
using zavo::jack::PortKind;

namespace {

// A callback that JACK accepts only before activation.
template <class Fn>
int setBeforeActivation(jack_client_t* client, zavo::jack::Hook<Fn> JackClient::*hook, Fn fn,
                        void* arg, const char* function) {
    // Resolves the handle first; a handle that yields no client gives -1 with no message, unlike
    // the activation case below.
    JackClient* c = clientOf(client);
    if (c == nullptr) return -1;
    // Once callbacks are locked, the stored hook is left as it was, so a callback set before
    // activation keeps its place even after a later call is refused.
    if (c->callbacksLocked()) {
        zavo::jack::reportError("%s: cannot be called while the client is active", function);
        return -1;
    }
    // Assigns through the member pointer, so one template serves every hook; the function and its
    // argument are stored together as one pair, and a null function is stored like any other.
    c->*hook = {fn, arg};
    return 0;
}

}  // namespace

extern "C" {

// Reports version 1.9.21 and protocol 9; each output pointer may be null and is then skipped, so a
// caller can ask for the minor number alone.
void jack_get_version(int* major_ptr, int* minor_ptr, int* micro_ptr, int* proto_ptr) {
    if (major_ptr != nullptr) *major_ptr = 1;
    if (minor_ptr != nullptr) *minor_ptr = 9;
    if (micro_ptr != nullptr) *micro_ptr = 21;
    if (proto_ptr != nullptr) *proto_ptr = 9;
}

const char* jack_get_version_string(void) { return "1.9.21 (ZAVO Server)"; }

jack_client_t* jack_client_open(const char* client_name, jack_options_t options,
                                jack_status_t* status, ...) {
    // A caller passing no status still takes the same failure path, with the bits written into
    // this local instead.
    jack_status_t ignored;
    if (status == nullptr) status = &ignored;
    *status = static_cast<jack_status_t>(0);
    // A server name (JackServerName) has no meaning: there is one server per user.
    if ((options & ~(JackOpenOptions)) != 0) {
        *status = static_cast<jack_status_t>(JackFailure | JackInvalidOption);
        // Any option bit outside JackOpenOptions fails here, before a client is created; the
        // variadic arguments after status are never read, so extra arguments such as a server name
        // are ignored as well.
        return nullptr;
    }
    // Creation and its status bits come from JackClient::open; whatever open returns is converted
    // by handleOf and passed back.
    return handleOf(JackClient::open(client_name, options, status));
}

jack_client_t* jack_client_new(const char* client_name) {
    jack_status_t status;
    // The status is discarded, so callers of this call learn only whether a handle came back.
    return jack_client_open(client_name, JackNullOption, &status);
}

int jack_client_close(jack_client_t* client) {
    // The result is 0 in every case; whatever closing involves is done by deleting the client
    // object.
    delete clientOf(client);
    return 0;
}

int jack_client_name_size(void) { return zavo::jack::kClientNameBytes; }

char* jack_get_client_name(jack_client_t* client) {
    // The text comes from name() unchanged and is not allocated here, so, unlike the uuid and name
    // lookups below, it is not for jack_free.
    return client != nullptr ? const_cast<char*>(clientOf(client)->name()) : nullptr;
}

char* jack_get_uuid_for_client_name(jack_client_t* client, const char* client_name) {
    if (client == nullptr) return nullptr;
    const uint64_t uuid = clientOf(client)->uuidOfClient(client_name);
    // A uuid of 0 means no such client and gives null rather than the text "0".
    if (uuid == 0) return nullptr;
    // 24 bytes hold any 64-bit value in decimal: the largest, 18446744073709551615, is 20 digits
    // plus the terminator. The caller frees the text with jack_free.
    char* text = static_cast<char*>(std::malloc(24));
    if (text != nullptr) std::snprintf(text, 24, "%llu", static_cast<unsigned long long>(uuid));
    return text;
}

char* jack_get_client_name_by_uuid(jack_client_t* client, const char* client_uuid) {
    if (client == nullptr || client_uuid == nullptr) return nullptr;
    // Text that is not a decimal number parses as 0 through strtoull and is looked up like any
    // other uuid.
    const std::string name = clientOf(client)->clientNameByUuid(std::strtoull(client_uuid, nullptr, 10));
    // strdup allocates with malloc, so the copy is freed by jack_free; an empty name means no
    // match and gives null.
    return name.empty() ? nullptr : strdup(name.c_str());
}

int jack_activate(jack_client_t* client) { return client != nullptr ? clientOf(client)->activate() : -1; }

int jack_deactivate(jack_client_t* client) {
    return client != nullptr ? clientOf(client)->deactivate() : -1;
}

int jack_get_client_pid(const char* name) {
    // Without a client of its own, the caller gets what any process reads.
    zavo::jack::GraphFile graph;
    std::string problem;
    auto copy = std::make_unique<zavo::jack::Graph>();
    if (name == nullptr || !graph.read(*copy, problem)) return 0;
    const int index = zavo::jack::clientIndexNamed(*copy, name);
    // clientIndexNamed gives a negative index when nothing matches; only a non-negative index is
    // used to read the pid.
    return index >= 0 ? static_cast<int>(copy->clients[index].pid) : 0;
}

jack_native_thread_t jack_client_thread_id(jack_client_t* client) {
    // With a null client a value-initialised thread id is returned.
    return client != nullptr ? clientOf(client)->audioThread() : jack_native_thread_t{};
}

int jack_is_realtime(jack_client_t* client) {
    return client != nullptr && clientOf(client)->realtime() ? 1 : 0;
}

jack_nframes_t jack_thread_wait(jack_client_t* client, int status) {
    if (client == nullptr) return 0;
    // Signals the end of the current cycle before waiting for the next, the order a process-thread
    // loop needs; the frame count returned is the one cycleWait gives.
    clientOf(client)->cycleSignal(status);
    return clientOf(client)->cycleWait();
}

jack_nframes_t jack_cycle_wait(jack_client_t* client) {
    return client != nullptr ? clientOf(client)->cycleWait() : 0;
}

void jack_cycle_signal(jack_client_t* client, int status) {
    if (client != nullptr) clientOf(client)->cycleSignal(status);
}

int jack_set_process_thread(jack_client_t* client, JackThreadCallback thread_callback, void* arg) {
    // A client has a process callback or a process thread, not both: each setter refuses while the
    // other is set. A null client skips this check and is left to setBeforeActivation.
    if (client != nullptr && clientOf(client)->process.fn != nullptr) {
        zavo::jack::reportError("jack_set_process_thread: the client has a process callback already");
        return -1;
    }
    return setBeforeActivation(client, &JackClient::processThread, thread_callback, arg,
                               "jack_set_process_thread");
}

int jack_set_thread_init_callback(jack_client_t* client, JackThreadInitCallback thread_init_callback,
                                  void* arg) {
    return setBeforeActivation(client, &JackClient::threadInit, thread_init_callback, arg,
                               "jack_set_thread_init_callback");
}

void jack_on_shutdown(jack_client_t* client, JackShutdownCallback shutdown_callback, void* arg) {
    // The result is dropped because this function returns nothing, so a call on an active client
    // only prints the error.
    setBeforeActivation(client, &JackClient::shutdown, shutdown_callback, arg, "jack_on_shutdown");
}

void jack_on_info_shutdown(jack_client_t* client, JackInfoShutdownCallback shutdown_callback,
                           void* arg) {
    setBeforeActivation(client, &JackClient::infoShutdown, shutdown_callback, arg,
                        "jack_on_info_shutdown");
}

int jack_set_process_callback(jack_client_t* client, JackProcessCallback process_callback, void* arg) {
    // The mirror of the check in jack_set_process_thread.
    if (client != nullptr && clientOf(client)->processThread.fn != nullptr) {
        zavo::jack::reportError("jack_set_process_callback: the client has a process thread already");
        return -1;
    }
    return setBeforeActivation(client, &JackClient::process, process_callback, arg,
                               "jack_set_process_callback");
}

// Nothing is stored; only a null client is refused.
int jack_set_freewheel_callback(jack_client_t* client, JackFreewheelCallback, void*) {
    // Accepted: it is simply never called, as the server never freewheels.
    return client != nullptr ? 0 : -1;
}

int jack_set_buffer_size_callback(jack_client_t* client, JackBufferSizeCallback bufsize_callback,
                                  void* arg) {
    return setBeforeActivation(client, &JackClient::bufferSizeChanged, bufsize_callback, arg,
                               "jack_set_buffer_size_callback");
}

int jack_set_sample_rate_callback(jack_client_t* client, JackSampleRateCallback srate_callback,
                                  void* arg) {
    return setBeforeActivation(client, &JackClient::sampleRateChanged, srate_callback, arg,
                               "jack_set_sample_rate_callback");
}

int jack_set_client_registration_callback(jack_client_t* client,
                                          JackClientRegistrationCallback registration_callback,
                                          void* arg) {
    return setBeforeActivation(client, &JackClient::clientRegistered, registration_callback, arg,
                               "jack_set_client_registration_callback");
}

int jack_set_port_registration_callback(jack_client_t* client,
                                        JackPortRegistrationCallback registration_callback,
                                        void* arg) {
    return setBeforeActivation(client, &JackClient::portRegistered, registration_callback, arg,
                               "jack_set_port_registration_callback");
}

int jack_set_port_connect_callback(jack_client_t* client, JackPortConnectCallback connect_callback,
                                   void* arg) {
    return setBeforeActivation(client, &JackClient::portConnected, connect_callback, arg,
                               "jack_set_port_connect_callback");
}

int jack_set_port_rename_callback(jack_client_t* client, JackPortRenameCallback rename_callback,
                                  void* arg) {
    return setBeforeActivation(client, &JackClient::portRenamed, rename_callback, arg,
                               "jack_set_port_rename_callback");
}

int jack_set_graph_order_callback(jack_client_t* client, JackGraphOrderCallback graph_callback,
                                  void* arg) {
    return setBeforeActivation(client, &JackClient::graphOrder, graph_callback, arg,
                               "jack_set_graph_order_callback");
}

int jack_set_xrun_callback(jack_client_t* client, JackXRunCallback xrun_callback, void* arg) {
    return setBeforeActivation(client, &JackClient::xrun, xrun_callback, arg, "jack_set_xrun_callback");
}

int jack_set_latency_callback(jack_client_t* client, JackLatencyCallback latency_callback, void* arg) {
    // Kept, never called: the latencies here never change while a client runs.
    return setBeforeActivation(client, &JackClient::latency, latency_callback, arg,
                               "jack_set_latency_callback");
}

int jack_set_freewheel(jack_client_t* client, int onoff) {
    if (client == nullptr) return -1;
    // Turning freewheeling off is accepted without a call on the client, since it is never on.
    if (onoff == 0) return 0;
    zavo::jack::reportUnavailable("jack_set_freewheel",
                                  "the server runs its driver in real time and never freewheels");
    return -1;
}

int jack_set_buffer_size(jack_client_t* client, jack_nframes_t nframes) {
    return client != nullptr ? clientOf(client)->setBufferSize(nframes) : -1;
}

jack_nframes_t jack_get_sample_rate(jack_client_t* client) {
    return client != nullptr ? clientOf(client)->sampleRate() : 0;
}

jack_nframes_t jack_get_buffer_size(jack_client_t* client) {
    return client != nullptr ? clientOf(client)->bufferSize() : 0;
}

int jack_engine_takeover_timebase(jack_client_t* client) {
    if (client == nullptr) return -1;
    zavo::jack::reportUnavailable("jack_engine_takeover_timebase",
                                  "the server's engine keeps no timebase of its own");
    // Returns ENOSYS, a positive value, where the other unavailable calls here return -1; a null
    // client still gets -1.
    return ENOSYS;
}

float jack_cpu_load(jack_client_t* client) {
    return client != nullptr ? clientOf(client)->cpuLoad() : 0.0f;
}

// --- Ports ----------------------------------------------------------------------------------

jack_port_t* jack_port_register(jack_client_t* client, const char* port_name, const char* port_type,
                                unsigned long flags, unsigned long) {
    // The last argument, the buffer size, is ignored; registration is left entirely to
    // registerPort.
    return client != nullptr ? clientOf(client)->registerPort(port_name, port_type, flags) : nullptr;
}

int jack_port_unregister(jack_client_t* client, jack_port_t* port) {
    return client != nullptr ? clientOf(client)->unregisterPort(port) : -1;
}

void* jack_port_get_buffer(jack_port_t* port, jack_nframes_t) {
    // Lock-free: the process callback calls it every cycle.
    if (port == nullptr || port->kind != PortKind::Own) return nullptr;
    // The whole buffer is handed back whatever nframes asks for; ports of any other kind were
    // given null above.
    return port->buffer.get();
}

jack_uuid_t jack_port_uuid(const jack_port_t* port) {
    // Puts 1 in the high 32 bits and the port id in the low 32: id 5 gives 4294967301; a null port
    // gives 0.
    return port != nullptr ? (jack_uuid_t{1} << 32) | port->id : 0;
}

const char* jack_port_name(const jack_port_t* port) { return port != nullptr ? port->name : nullptr; }

const char* jack_port_short_name(const jack_port_t* port) {
    return port != nullptr ? port->shortName() : nullptr;
}

int jack_port_flags(const jack_port_t* port) { return port != nullptr ? static_cast<int>(port->flags) : 0; }

const char* jack_port_type(const jack_port_t* port) {
    return port != nullptr ? zavo::jack::typeName(port->type) : nullptr;
}

jack_port_type_id_t jack_port_type_id(const jack_port_t* port) {
    // MIDI ports are type 1, every other type 0, and a null port also 0.
    return port != nullptr && port->type == zavo::jack::kPortMidi ? 1 : 0;
}

int jack_port_is_mine(const jack_client_t* client, const jack_port_t* port) {
    return client != nullptr && clientOf(client)->mine(port) ? 1 : 0;
}

int jack_port_connected(const jack_port_t* port) {
    // Asks the client that owns the port, so no client argument is needed.
    return port != nullptr ? port->client->connectionCount(port) : 0;
}

int jack_port_connected_to(const jack_port_t* port, const char* port_name) {
    if (port == nullptr || port_name == nullptr) return 0;
    // The list is null-terminated and allocated with malloc, so it is freed here with std::free
    // after the scan; every entry is compared and the result is 1 if any matches exactly.
    const char** list = port->client->connections(port);
    int found = 0;
    for (int i = 0; list != nullptr && list[i] != nullptr; ++i)
        if (std::strcmp(list[i], port_name) == 0) found = 1;
    std::free(list);
    return found;
}

const char** jack_port_get_connections(const jack_port_t* port) {
    // The returned array belongs to the caller, who frees it with jack_free, just as
    // jack_port_connected_to frees it with std::free.
    return port != nullptr ? port->client->connections(port) : nullptr;
}

const char** jack_port_get_all_connections(const jack_client_t* client, const jack_port_t* port) {
    if (client == nullptr || port == nullptr) return nullptr;
    // connections is a non-const member, hence the const_cast; here the caller's client answers,
    // not the port's own.
    return const_cast<JackClient*>(clientOf(client))->connections(port);
}

int jack_port_tie(jack_port_t*, jack_port_t*) {
    zavo::jack::reportUnavailable("jack_port_tie", "ports cannot be tied to each other here");
    return -1;
}

// Untying fails quietly every time, since no port can be tied.
int jack_port_untie(jack_port_t*) { return -1; }

int jack_port_set_name(jack_port_t* port, const char* port_name) {
    // Renaming goes through the port's own client; jack_port_rename below does the same through
    // the caller's client.
    return port != nullptr ? port->client->renamePort(port, port_name) : -1;
}

int jack_port_rename(jack_client_t* client, jack_port_t* port, const char* port_name) {
    return client != nullptr ? clientOf(client)->renamePort(port, port_name) : -1;
}

int jack_port_set_alias(jack_port_t* port, const char* alias) {
    if (port == nullptr || alias == nullptr) return -1;
    // Takes the first empty slot; when every slot is filled the result is -1, and the same alias
    // can be stored in two slots.
    for (auto& slot : port->alias)
        if (slot[0] == 0) {
            // snprintf bounds the copy by the slot's size, so a longer alias is cut short and
            // still terminated.
            std::snprintf(slot, sizeof slot, "%s", alias);
            return 0;
        }
    return -1;
}

int jack_port_unset_alias(jack_port_t* port, const char* alias) {
    if (port == nullptr || alias == nullptr) return -1;
    for (auto& slot : port->alias)
        if (std::strcmp(slot, alias) == 0) {
            slot[0] = 0;
            return 0;
        }
    return -1;
}

int jack_port_get_aliases(const jack_port_t* port, char* const aliases[2]) {
    if (port == nullptr || aliases == nullptr) return 0;
    int count = 0;
    for (const auto& slot : port->alias)
        if (slot[0] != 0) std::snprintf(aliases[count++], zavo::jack::kPortNameBytes, "%s", slot);
    return count;
}

int jack_port_request_monitor(jack_port_t* port, int onoff) {
    if (port == nullptr) return -1;
    // Requests are counted: on adds one, off removes one but never goes below 0. Two ons and one
    // off leave 1, so the port still monitors.
    port->monitorRequests += onoff != 0 ? 1 : (port->monitorRequests > 0 ? -1 : 0);
    return 0;
}

int jack_port_request_monitor_by_name(jack_client_t* client, const char* port_name, int onoff) {
    if (client == nullptr) return -1;
    return jack_port_request_monitor(clientOf(client)->portByName(port_name), onoff);
}

int jack_port_ensure_monitor(jack_port_t* port, int onoff) {
    if (port == nullptr) return -1;
    // Unlike the counted request, on sets a single request only when none is present, and off
    // clears every request at once: three requests followed by an off give 0.
    if (onoff != 0 && port->monitorRequests == 0) port->monitorRequests = 1;
    if (onoff == 0) port->monitorRequests = 0;
    return 0;
}

int jack_port_monitoring_input(jack_port_t* port) {
    return port != nullptr && port->monitorRequests > 0 ? 1 : 0;
}

int jack_connect(jack_client_t* client, const char* source_port, const char* destination_port) {
    // Connecting and disconnecting are one call on the client, told apart by its last argument.
    return client != nullptr ? clientOf(client)->connect(source_port, destination_port, true) : -1;
}

int jack_disconnect(jack_client_t* client, const char* source_port, const char* destination_port) {
    return client != nullptr ? clientOf(client)->connect(source_port, destination_port, false) : -1;
}

int jack_port_disconnect(jack_client_t* client, jack_port_t* port) {
    return client != nullptr ? clientOf(client)->disconnectAll(port) : -1;
}

int jack_port_name_size(void) { return zavo::jack::kPortNameBytes; }

int jack_port_type_size(void) { return 32; }

size_t jack_port_type_get_buffer_size(jack_client_t* client, const char* port_type) {
    if (client == nullptr || port_type == nullptr) return 0;
    // MIDI buffers are sized for kMaxFrames floats whatever the current buffer size; other types
    // follow it, 256 frames giving 1024 bytes.
    if (std::strcmp(port_type, JACK_DEFAULT_MIDI_TYPE) == 0) return zavo::kMaxFrames * sizeof(float);
    return clientOf(client)->bufferSize() * sizeof(float);
}

void jack_port_set_latency(jack_port_t* port, jack_nframes_t frames) {
    if (port == nullptr || port->kind != PortKind::Own) return;
    // The single value becomes both minimum and maximum: an input port sets its capture range, an
    // output its playback range, and only ports of kind Own are changed.
    if (port->isInput())
        port->captureLatency = {frames, frames};
    else
        port->playbackLatency = {frames, frames};
}

void jack_port_get_latency_range(jack_port_t* port, jack_latency_callback_mode_t mode,
                                 jack_latency_range_t* range) {
    if (port == nullptr || range == nullptr) return;
    *range = port->client->latencyOf(port, mode);
}

void jack_port_set_latency_range(jack_port_t* port, jack_latency_callback_mode_t mode,
                                 jack_latency_range_t* range) {
    // Only the client's own ports take a latency; the mode picks which of the two stored ranges is
    // replaced.
    if (port == nullptr || range == nullptr || port->kind != PortKind::Own) return;
    (mode == JackCaptureLatency ? port->captureLatency : port->playbackLatency) = *range;
}

// Only the client is checked; nothing is recomputed here.
int jack_recompute_total_latencies(jack_client_t* client) { return client != nullptr ? 0 : -1; }

namespace {

jack_nframes_t portLatency(jack_port_t* port) {
    if (port == nullptr) return 0;
    // The direction the port faces: an input's sound came in, an output's goes out.
    const bool facesCapture = (port->flags & JackPortIsOutput) != 0 ? port->kind == PortKind::Capture
                                                                     : port->kind == PortKind::Own;
    // Only the maximum of the chosen range is returned. An output of kind Capture or an input of
    // kind Own reads the capture range; any other output or input reads the playback range.
    return port->client->latencyOf(port, facesCapture ? JackCaptureLatency : JackPlaybackLatency).max;
}

}  // namespace

jack_nframes_t jack_port_get_latency(jack_port_t* port) { return portLatency(port); }

// The client argument is ignored; the port's own client supplies the value.
jack_nframes_t jack_port_get_total_latency(jack_client_t*, jack_port_t* port) { return portLatency(port); }

int jack_recompute_total_latency(jack_client_t* client, jack_port_t*) { return client != nullptr ? 0 : -1; }

const char** jack_get_ports(jack_client_t* client, const char* port_name_pattern,
                            const char* type_name_pattern, unsigned long flags) {
    // The patterns and flags are passed on unchanged, and the array that comes back is the
    // caller's to free with jack_free.
    return client != nullptr ? clientOf(client)->ports(port_name_pattern, type_name_pattern, flags)
                             : nullptr;
}

jack_port_t* jack_port_by_name(jack_client_t* client, const char* port_name) {
    return client != nullptr ? clientOf(client)->portByName(port_name) : nullptr;
}

jack_port_t* jack_port_by_id(jack_client_t* client, jack_port_id_t port_id) {
    return client != nullptr ? clientOf(client)->portById(port_id) : nullptr;
}

// --- Time -----------------------------------------------------------------------------------

jack_nframes_t jack_frames_since_cycle_start(const jack_client_t* client) {
    return client != nullptr ? clientOf(client)->framesSinceCycleStart() : 0;
}

jack_nframes_t jack_frame_time(const jack_client_t* client) {
    return client != nullptr ? clientOf(client)->frameTime() : 0;
}

jack_nframes_t jack_last_frame_time(const jack_client_t* client) {
    return client != nullptr ? clientOf(client)->lastFrameTime() : 0;
}

int jack_get_cycle_times(const jack_client_t* client, jack_nframes_t* current_frames,
                         jack_time_t* current_usecs, jack_time_t* next_usecs, float* period_usecs) {
    return client != nullptr
               ? clientOf(client)->cycleTimes(current_frames, current_usecs, next_usecs, period_usecs)
               : -1;
}

jack_time_t jack_frames_to_time(const jack_client_t* client, jack_nframes_t frames) {
    return client != nullptr ? clientOf(client)->framesToTime(frames) : 0;
}

jack_nframes_t jack_time_to_frames(const jack_client_t* client, jack_time_t usecs) {
    return client != nullptr ? clientOf(client)->timeToFrames(usecs) : 0;
}

jack_time_t jack_get_time(void) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds on the monotonic clock, with the nanoseconds truncated: 2 s and 1,500,999
    // ns give 2,001,500.
    return static_cast<jack_time_t>(now.tv_sec) * 1000000 + static_cast<jack_time_t>(now.tv_nsec / 1000);
}

// Frees the arrays and strings handed out above, which come from malloc and strdup.
void jack_free(void* ptr) { std::free(ptr); }

}  // extern "C"
