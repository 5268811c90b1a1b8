#pragma once
// The object behind a ZavoClient handle: its parts and the host's operations on them.
//
//   errors         last_error.h          the text of the latest failure
//   callbacks      callbacks.h           the host's notification-thread callbacks
//   audio          audio_thread.h        wanted channels, started wish, process callback, cycle
//   session        session.h             region, slot, events, commands, state
//   notifications  notification_thread.h keep-alive, notifications, the server's watch
//                                        (reconnect.h: driver reset, server lost and back)
//   cycle counts   cycle_counts.h        the server's published counts, the xrun callback

#include <cstdint>

#include "client/audio_thread.h"
#include "client/callbacks.h"
#include "client/cycle_counts.h"
#include "client/last_error.h"
#include "client/notification_thread.h"
#include "client/session.h"
#include "zavo/zavo_client.h"

struct ZavoClient {
    explicit ZavoClient(const ZavoClientOptions& options);
    ~ZavoClient();
    ZavoClient(const ZavoClient&) = delete;
    ZavoClient& operator=(const ZavoClient&) = delete;

    // attach and detach fail with ZAVO_E_INVALID from a callback of this client, setChannels
    // from its process callback: they would start or join the calling thread, or wait for it.
    int32_t attach();
    int32_t detach();
    int32_t setChannels(const int32_t* inputs, int32_t inputCount, const int32_t* outputs,
                        int32_t outputCount);
    int32_t start();
    int32_t stop();
    // Any command code, with the server's raw result.
    int32_t post(int32_t command, int32_t* result);
    // CanSampleRate or SetSampleRate.
    int32_t postRate(int32_t command, double rate);
    int32_t setClockSource(int32_t index);
    int32_t future(int32_t selector, void* block, int32_t blockSize, int32_t* answer);
    int32_t driverFacts(ZavoDriverFacts* facts);
    int32_t channelFacts(int32_t isInput, int32_t channel, ZavoChannelFacts* facts);
    int32_t counters(ZavoClientCounters* counters);
    int32_t cycleLoad(ZavoCycleLoad* load);
    int32_t cycleTime(int64_t* systemTimeNs, int64_t* samplePosition);

    // In this order: each part refers only to those before it.
    zavo::client::LastError errors;
    zavo::client::NotificationCallbacks callbacks;
    zavo::client::AudioThread audio{this};
    zavo::client::Session session;
    zavo::client::CycleCounts counts;
    zavo::client::NotificationThread notifications;
};
