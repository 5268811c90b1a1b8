// What has no meaning with this server: internal clients (code loaded into the server),
// sessions, metadata. Each gives the failure the API documents, and the first call of each
// function says so once.

#include <jack/intclient.h>
#include <jack/jack.h>
#include <jack/metadata.h>
#include <jack/session.h>

#include <cstdlib>

#include "jack/messages.h"

using zavo::jack::reportUnavailable;

namespace {

// The reasons reportUnavailable gives, one per unavailable group of functions.
constexpr const char* kNoInternal = "the server loads no client code into itself";
constexpr const char* kNoSession = "the server keeps no sessions";
constexpr const char* kNoMetadata = "the server keeps no metadata";

}  // namespace

extern "C" {

int jack_internal_client_new(const char*, const char*, const char*) {
    reportUnavailable("jack_internal_client_new", kNoInternal);
    return -1;
}

void jack_internal_client_close(const char*) { reportUnavailable("jack_internal_client_close", kNoInternal); }

char* jack_get_internal_client_name(jack_client_t*, jack_intclient_t) {
    reportUnavailable("jack_get_internal_client_name", kNoInternal);
    return nullptr;
}

// Both the returned handle 0 and the status tell the caller that no such internal client exists.
jack_intclient_t jack_internal_client_handle(jack_client_t*, const char*, jack_status_t* status) {
    reportUnavailable("jack_internal_client_handle", kNoInternal);
    if (status != nullptr) *status = static_cast<jack_status_t>(JackFailure | JackNoSuchClient);
    return 0;
}

// The variadic load arguments are never read.
jack_intclient_t jack_internal_client_load(jack_client_t*, const char*, jack_options_t,
                                           jack_status_t* status, ...) {
    reportUnavailable("jack_internal_client_load", kNoInternal);
    if (status != nullptr) *status = static_cast<jack_status_t>(JackFailure | JackLoadFailure);
    return 0;
}

// Unlike its neighbours this one returns the failure as its result, having no status pointer to
// fill.
jack_status_t jack_internal_client_unload(jack_client_t*, jack_intclient_t) {
    reportUnavailable("jack_internal_client_unload", kNoInternal);
    return static_cast<jack_status_t>(JackFailure | JackNoSuchClient);
}

int jack_set_session_callback(jack_client_t*, JackSessionCallback, void*) {
    reportUnavailable("jack_set_session_callback", kNoSession);
    return -1;
}

int jack_session_reply(jack_client_t*, jack_session_event_t*) {
    reportUnavailable("jack_session_reply", kNoSession);
    return -1;
}

// Kept working although no session event is made here: each string field and the event itself are
// released with free, so all of them must come from malloc. A null event does nothing.
void jack_session_event_free(jack_session_event_t* event) {
    if (event == nullptr) return;
    std::free(const_cast<char*>(event->session_dir));
    std::free(const_cast<char*>(event->client_uuid));
    std::free(event->command_line);
    std::free(event);
}

jack_session_command_t* jack_session_notify(jack_client_t*, const char*, jack_session_event_type_t,
                                            const char*) {
    reportUnavailable("jack_session_notify", kNoSession);
    return nullptr;
}

// The array ends at the first entry whose uuid is null; that entry's fields are not freed. Two
// commands and their terminator take six string frees and one for the array.
void jack_session_commands_free(jack_session_command_t* cmds) {
    if (cmds == nullptr) return;
    for (jack_session_command_t* c = cmds; c->uuid != nullptr; ++c) {
        std::free(const_cast<char*>(c->uuid));
        std::free(const_cast<char*>(c->client_name));
        std::free(const_cast<char*>(c->command));
    }
    std::free(cmds);
}

int jack_reserve_client_name(jack_client_t*, const char*, const char*) {
    reportUnavailable("jack_reserve_client_name", kNoSession);
    return -1;
}

// Answers that the named client has no session callback, without a report.
int jack_client_has_session_callback(jack_client_t*, const char*) { return 0; }

int jack_set_property(jack_client_t*, jack_uuid_t, const char*, const char*, const char*) {
    reportUnavailable("jack_set_property", kNoMetadata);
    return -1;
}

// Both outputs are set to null before failing, so a caller that frees them unconditionally frees
// nothing.
int jack_get_property(jack_uuid_t, const char*, char** value, char** type) {
    if (value != nullptr) *value = nullptr;
    if (type != nullptr) *type = nullptr;
    return -1;
}

// The struct itself is freed only when free_description_itself is nonzero, so a description the
// caller holds on the stack can be emptied without being released.
void jack_free_description(jack_description_t* desc, int free_description_itself) {
    if (desc == nullptr) return;
    for (uint32_t i = 0; i < desc->property_cnt; ++i) {
        std::free(const_cast<char*>(desc->properties[i].key));
        std::free(const_cast<char*>(desc->properties[i].data));
        std::free(const_cast<char*>(desc->properties[i].type));
    }
    std::free(desc->properties);
    if (free_description_itself != 0) std::free(desc);
}

// Fills in an empty description for the subject and returns 0, the count of properties found;
// jack_free_description can then be called on it.
int jack_get_properties(jack_uuid_t subject, jack_description_t* desc) {
    if (desc == nullptr) return -1;
    desc->subject = subject;
    desc->property_cnt = 0;
    desc->properties = nullptr;
    desc->property_size = 0;
    return 0;
}

// An empty list: a null pointer and a count of 0.
int jack_get_all_properties(jack_description_t** descs) {
    if (descs != nullptr) *descs = nullptr;
    return 0;
}

// The removals fail silently: there is never a property to remove.
int jack_remove_property(jack_client_t*, jack_uuid_t, const char*) { return -1; }

int jack_remove_properties(jack_client_t*, jack_uuid_t) { return -1; }

int jack_remove_all_properties(jack_client_t*) { return -1; }

int jack_set_property_change_callback(jack_client_t*, JackPropertyChangeCallback, void*) {
    // Accepted: no property ever changes here.
    return 0;
}

// The well-known key strings metadata.h declares, defined so programs that name them link; nothing
// in this file reads them.
const char* JACK_METADATA_CONNECTED = "http://jackaudio.org/metadata/connected";
const char* JACK_METADATA_EVENT_TYPES = "http://jackaudio.org/metadata/event-types";
const char* JACK_METADATA_HARDWARE = "http://jackaudio.org/metadata/hardware";
const char* JACK_METADATA_ICON_LARGE = "http://jackaudio.org/metadata/icon-large";
const char* JACK_METADATA_ICON_NAME = "http://jackaudio.org/metadata/icon-name";
const char* JACK_METADATA_ICON_SMALL = "http://jackaudio.org/metadata/icon-small";
const char* JACK_METADATA_ORDER = "http://jackaudio.org/metadata/order";
const char* JACK_METADATA_PRETTY_NAME = "http://jackaudio.org/metadata/pretty-name";
const char* JACK_METADATA_PORT_GROUP = "http://jackaudio.org/metadata/port-group";
const char* JACK_METADATA_SIGNAL_TYPE = "http://jackaudio.org/metadata/signal-type";

}  // extern "C"
