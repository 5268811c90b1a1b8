// The C interface: argument checks that need no client, and a call on the client.

#include <new>

#include "client/client.h"
#include "client/own_thread.h"

extern "C" {

// A null pointer is ignored; otherwise every field is reset to its value-initialised default and
// only startServer is set to 1.
void zavo_client_default_options(ZavoClientOptions* options) {
    if (options == nullptr) return;
    *options = ZavoClientOptions{};
    options->startServer = 1;
}

// A null options pointer means the defaults. With nothrow new, an allocation failure returns null
// to the C caller instead of throwing.
ZavoClient* zavo_client_create(const ZavoClientOptions* options) {
    ZavoClientOptions defaults;
    zavo_client_default_options(&defaults);
    return new (std::nothrow) ZavoClient(options != nullptr ? *options : defaults);
}

void zavo_client_destroy(ZavoClient* client) {
    // Destroying a null client does nothing.
    if (client == nullptr) return;
    // Freed under its own running thread, the client would pull the ground from under it.
    if (zavo::client::onOwnThread(client)) {
        // The error is recorded on the client, which stays alive, so the host can still read it
        // with zavo_client_last_error.
        client->errors.fail(ZAVO_E_INVALID,
                            "zavo_client_destroy was called from a callback of the same client; "
                            "the client was not destroyed: destroy it from another thread");
        return;
    }
    // The destructor detaches, which joins the client's threads; that is why the own-thread check
    // must come before it.
    delete client;
}

const char* zavo_client_last_error(const ZavoClient* client) {
    // With no client there is no error store, so a fixed text is returned.
    if (client == nullptr) return "no client";
    // copy is not const, hence the cast.
    return const_cast<ZavoClient*>(client)->errors.copy();
}

// The setters have no status to return: a null client is ignored silently. The process callback
// goes to the audio thread, which guards it per cycle; the other callbacks go to the notification
// callbacks.
void zavo_client_set_process_callback(ZavoClient* client, ZavoProcessCallback cb, void* user) {
    if (client != nullptr) client->audio.setProcessCallback(cb, user);
}

void zavo_client_set_rate_callback(ZavoClient* client, ZavoRateCallback cb, void* user) {
    if (client != nullptr) client->callbacks.setRate(cb, user);
}

void zavo_client_set_message_callback(ZavoClient* client, ZavoMessageCallback cb, void* user) {
    if (client != nullptr) client->callbacks.setMessage(cb, user);
}

void zavo_client_set_reset_callback(ZavoClient* client, ZavoResetCallback cb, void* user) {
    if (client != nullptr) client->callbacks.setReset(cb, user);
}

void zavo_client_set_server_callback(ZavoClient* client, ZavoServerCallback cb, void* user) {
    if (client != nullptr) client->callbacks.setServer(cb, user);
}

void zavo_client_set_xrun_callback(ZavoClient* client, ZavoXrunCallback cb, void* user) {
    if (client != nullptr) client->callbacks.setXrun(cb, user);
}

// Each call that returns a status gives ZAVO_E_INVALID for a null client, with no error text, as
// there is no client to hold one.
int32_t zavo_client_counters(ZavoClient* client, ZavoClientCounters* counters) {
    return client != nullptr ? client->counters(counters) : ZAVO_E_INVALID;
}

int32_t zavo_client_cycle_load(ZavoClient* client, ZavoCycleLoad* load) {
    return client != nullptr ? client->cycleLoad(load) : ZAVO_E_INVALID;
}

int32_t zavo_client_cycle_time(ZavoClient* client, int64_t* systemTimeNs,
                               int64_t* samplePosition) {
    return client != nullptr ? client->cycleTime(systemTimeNs, samplePosition) : ZAVO_E_INVALID;
}

int32_t zavo_client_attach(ZavoClient* client) {
    return client != nullptr ? client->attach() : ZAVO_E_INVALID;
}

int32_t zavo_client_detach(ZavoClient* client) {
    return client != nullptr ? client->detach() : ZAVO_E_INVALID;
}

// A null client and a detached one both answer 0.
int32_t zavo_client_is_attached(const ZavoClient* client) {
    return client != nullptr && client->session.attachedForHost() ? 1 : 0;
}

// -1 for a null client, the same value the client's own counters treats as having no slot.
int32_t zavo_client_slot(const ZavoClient* client) {
    return client != nullptr ? client->session.slotForHost() : -1;
}

int32_t zavo_client_driver_facts(ZavoClient* client, ZavoDriverFacts* facts) {
    return client != nullptr ? client->driverFacts(facts) : ZAVO_E_INVALID;
}

int32_t zavo_client_channel_facts(ZavoClient* client, int32_t isInput, int32_t channel,
                                  ZavoChannelFacts* facts) {
    return client != nullptr ? client->channelFacts(isInput, channel, facts) : ZAVO_E_INVALID;
}

int32_t zavo_client_set_channels(ZavoClient* client, const int32_t* inputs, int32_t inputCount,
                                 const int32_t* outputs, int32_t outputCount) {
    if (client == nullptr) return ZAVO_E_INVALID;
    return client->setChannels(inputs, inputCount, outputs, outputCount);
}

int32_t zavo_client_start(ZavoClient* client) {
    return client != nullptr ? client->start() : ZAVO_E_INVALID;
}

int32_t zavo_client_stop(ZavoClient* client) {
    return client != nullptr ? client->stop() : ZAVO_E_INVALID;
}

int32_t zavo_client_can_sample_rate(ZavoClient* client, double rate) {
    // The two rate calls differ only in the command posted; both write the rate into the slot
    // first.
    return client != nullptr ? client->postRate(zavo::kCommandCanSampleRate, rate) : ZAVO_E_INVALID;
}

int32_t zavo_client_set_sample_rate(ZavoClient* client, double rate) {
    return client != nullptr ? client->postRate(zavo::kCommandSetSampleRate, rate) : ZAVO_E_INVALID;
}

int32_t zavo_client_set_clock_source(ZavoClient* client, int32_t index) {
    return client != nullptr ? client->setClockSource(index) : ZAVO_E_INVALID;
}

// The block is copied into the slot's area and the same number of bytes copied back once the
// command is posted; answer receives the server's result.
int32_t zavo_client_future(ZavoClient* client, int32_t selector, void* block, int32_t blockSize,
                           int32_t* answer) {
    return client != nullptr ? client->future(selector, block, blockSize, answer) : ZAVO_E_INVALID;
}

// Posts a bare command under the slot; result may be null.
int32_t zavo_client_post_command(ZavoClient* client, int32_t command, int32_t* result) {
    return client != nullptr ? client->post(command, result) : ZAVO_E_INVALID;
}

}  // extern "C"
