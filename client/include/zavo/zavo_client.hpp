// A thin C++ wrapper over the C interface of the ZAVO client library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zavo/zavo_client.h"

namespace zavo::client {

// Owns one ZavoClient handle for its lifetime and forwards each method to the matching
// zavo_client_* call, returning its ZAVO_* code unchanged. Copying is deleted because two wrappers
// would destroy the same handle.
class Client {
public:
    // Takes the library's defaults first and then overrides only name, startServer and the
    // timeout; timeoutMs 0 keeps the library's 2000 ms bound.
    explicit Client(const std::string& name, bool startServer = true, int timeoutMs = 0) {
        ZavoClientOptions options;
        zavo_client_default_options(&options);
        // This points into the caller's string, which lives at least through the create call
        // below.
        options.name = name.c_str();
        options.startServer = startServer ? 1 : 0;
        options.timeoutMs = timeoutMs;
        client_ = zavo_client_create(&options);
    }
    // zavo_client_destroy detaches first. Called from one of this client's callbacks, it does
    // nothing, so destroy a Client from a host thread.
    ~Client() { zavo_client_destroy(client_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    ZavoClient* handle() const { return client_; }
    // Copies the text, so the returned string stays unchanged when a later failure replaces the
    // library's text.
    std::string lastError() const { return zavo_client_last_error(client_); }

    int32_t attach() { return zavo_client_attach(client_); }
    int32_t detach() { return zavo_client_detach(client_); }
    bool attached() const { return zavo_client_is_attached(client_) != 0; }
    int32_t slot() const { return zavo_client_slot(client_); }

    // f starts zeroed and the status code is dropped; callers needing the error call
    // zavo_client_driver_facts on handle().
    ZavoDriverFacts facts() const {
        ZavoDriverFacts f{};
        zavo_client_driver_facts(client_, &f);
        return f;
    }
    // Vector order becomes the order of the buffer pointers the process callback receives; an
    // empty vector passes a count of 0.
    int32_t setChannels(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs) {
        return zavo_client_set_channels(client_, inputs.data(), static_cast<int32_t>(inputs.size()),
                                        outputs.data(), static_cast<int32_t>(outputs.size()));
    }
    int32_t start() { return zavo_client_start(client_); }
    int32_t stop() { return zavo_client_stop(client_); }
    int32_t canSampleRate(double rate) { return zavo_client_can_sample_rate(client_, rate); }
    int32_t setSampleRate(double rate) { return zavo_client_set_sample_rate(client_, rate); }
    int32_t setClockSource(int32_t index) { return zavo_client_set_clock_source(client_, index); }
    int32_t future(int32_t selector, void* block, int32_t size, int32_t* answer) {
        return zavo_client_future(client_, selector, block, size, answer);
    }
    int32_t postCommand(int32_t command, int32_t* result) {
        return zavo_client_post_command(client_, command, result);
    }

    // The user pointer must stay valid until the client is detached, since a cycle under way may
    // still call the previous pair.
    void setProcessCallback(ZavoProcessCallback cb, void* user) {
        zavo_client_set_process_callback(client_, cb, user);
    }
    void setRateCallback(ZavoRateCallback cb, void* user) {
        zavo_client_set_rate_callback(client_, cb, user);
    }
    void setMessageCallback(ZavoMessageCallback cb, void* user) {
        zavo_client_set_message_callback(client_, cb, user);
    }
    void setResetCallback(ZavoResetCallback cb, void* user) {
        zavo_client_set_reset_callback(client_, cb, user);
    }
    void setServerCallback(ZavoServerCallback cb, void* user) {
        zavo_client_set_server_callback(client_, cb, user);
    }
    void setXrunCallback(ZavoXrunCallback cb, void* user) {
        zavo_client_set_xrun_callback(client_, cb, user);
    }
    int32_t counters(ZavoClientCounters* counters) { return zavo_client_counters(client_, counters); }
    int32_t load(ZavoLoadShares* load) { return zavo_client_load(client_, load); }
    // Lock-free; returns ZAVO_E_INVALID until a cycle has run since the attach.
    int32_t cycleTime(int64_t* systemTimeNs, int64_t* samplePosition) {
        return zavo_client_cycle_time(client_, systemTimeNs, samplePosition);
    }

private:
    ZavoClient* client_;
};

}  // namespace zavo::client
