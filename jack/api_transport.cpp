// The transport of transport.h: one transport for every JACK client of the server
// (transport_state.h), changed by any of them.

#include <jack/transport.h>

#include <cstring>

#include "jack/jack_client.h"
#include "jack/messages.h"
#include "jack/transport_state.h"

using zavo::jack::clientOf;

extern "C" {

// The null check is the only work done here; a non-null client gets whatever releaseTimebase
// returns.
int jack_release_timebase(jack_client_t* client) {
    return client != nullptr ? clientOf(client)->releaseTimebase() : -1;
}

// A null callback is passed on as it is, with its argument.
int jack_set_sync_callback(jack_client_t* client, JackSyncCallback sync_callback, void* arg) {
    if (client == nullptr) return -1;
    clientOf(client)->setSync(sync_callback, arg);
    return 0;
}

int jack_set_sync_timeout(jack_client_t* client, jack_time_t) {
    // The transport starts at once here: there is nothing to time out.
    return client != nullptr ? 0 : -1;
}

// This function reports a bad argument as EINVAL, not -1; otherwise the result is that of
// takeTimebase, with conditional reduced to a bool.
int jack_set_timebase_callback(jack_client_t* client, int conditional,
                               JackTimebaseCallback timebase_callback, void* arg) {
    if (client == nullptr || timebase_callback == nullptr) return EINVAL;
    return clientOf(client)->takeTimebase(conditional != 0, timebase_callback, arg);
}

int jack_transport_locate(jack_client_t* client, jack_nframes_t frame) {
    if (client == nullptr) return -1;
    // kTransportUnchanged keeps the current rolling or stopped state, and true asks for the move
    // to frame.
    return clientOf(client)->transportChange(zavo::jack::kTransportUnchanged, true, frame);
}

jack_transport_state_t jack_transport_query(const jack_client_t* client, jack_position_t* pos) {
    // A null client reports Stopped and leaves pos as it was.
    if (client == nullptr) return JackTransportStopped;
    return clientOf(client)->transportQuery(pos);
}

jack_nframes_t jack_get_current_transport_frame(const jack_client_t* client) {
    if (client == nullptr) return 0;
    jack_position_t position;
    const jack_transport_state_t state = clientOf(client)->transportQuery(&position);
    // A stopped transport, or a position without a rate, gives the frame of the last cycle as it
    // stands.
    if (state != JackTransportRolling || position.frame_rate == 0) return position.frame;
    // Where the transport is now, between two cycles.
    const jack_time_t now = jack_get_time();
    // If the clock reads earlier than the position's time, nothing is added rather than wrapping
    // the unsigned difference.
    const jack_time_t elapsed = now > position.usecs ? now - position.usecs : 0;
    // Multiplying before dividing keeps parts of a second: at 48000 Hz, 500000 us after a cycle at
    // frame 48000 gives 48000 + 500000 * 48000 / 1000000 = 72000.
    return position.frame + static_cast<jack_nframes_t>(elapsed * position.frame_rate / 1000000);
}

// Only pos->frame is used; any bar, beat or tick fields in pos are ignored.
int jack_transport_reposition(jack_client_t* client, const jack_position_t* pos) {
    if (client == nullptr || pos == nullptr) return EINVAL;
    return jack_transport_locate(client, pos->frame);
}

void jack_transport_start(jack_client_t* client) {
    // False means no relocation, so the frame argument 0 is not used.
    if (client != nullptr) clientOf(client)->transportChange(zavo::jack::kTransportRolling, false, 0);
}

void jack_transport_stop(jack_client_t* client) {
    if (client != nullptr) clientOf(client)->transportChange(zavo::jack::kTransportStopped, false, 0);
}

void jack_get_transport_info(jack_client_t* client, jack_transport_info_t* tinfo) {
    if (client == nullptr || tinfo == nullptr) return;
    jack_position_t position;
    const jack_transport_state_t state = clientOf(client)->transportQuery(&position);
    // The memset leaves every field this copy does not fill at zero, and valid names only the
    // state and position, so readers treat the rest as absent.
    std::memset(tinfo, 0, sizeof *tinfo);
    tinfo->frame_rate = position.frame_rate;
    tinfo->usecs = position.usecs;
    tinfo->valid = static_cast<jack_transport_bits_t>(JackTransportState | JackTransportPosition);
    tinfo->transport_state = state;
    tinfo->frame = position.frame;
}

// Takes nothing from the caller: it only reports the function as unavailable.
void jack_set_transport_info(jack_client_t*, jack_transport_info_t*) {
    zavo::jack::reportUnavailable("jack_set_transport_info", "it is obsolete; use jack_transport_locate");
}

}  // extern "C"
