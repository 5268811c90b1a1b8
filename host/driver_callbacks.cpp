// The four entry points through which the driver calls the server, and the answers to its
// messages. They run on the driver's threads and do nothing outside a server's life.

#include <cstring>

#include "drivers/call_layer.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"

namespace zavo {

namespace {

TimeInfoRecord* onBufferSwitchTimeInfo(TimeInfoRecord* time, int32_t index, int32_t switchFlag) {
    ZavoServer* server = currentServer.load(std::memory_order_acquire);
    if (server == nullptr) return time;
    return server->bufferSwitch(time, index, switchFlag);
}

void onBufferSwitch(int32_t index, int32_t switchFlag) {
    ZavoServer* server = currentServer.load(std::memory_order_acquire);
    if (server == nullptr) return;
    TimeInfoRecord record;
    std::memset(&record, 0, sizeof record);
    WideValue position{0, 0};
    WideValue stamp{0, 0};
    ZAVOGetSamplePosition(&position, &stamp);
    record.samplePosition = position;
    record.systemTime = stamp;
    server->bufferSwitch(&record, index, switchFlag);
}

void onSampleRateChanged(double rate) {
    ZavoServer* server = currentServer.load(std::memory_order_acquire);
    if (server == nullptr) return;
    server->sampleRatePending = false;
    server->setCyclePeriod(rate);
    if (SharedRegion* r = server->region()) {
        sharedStore(r->header.sampleRate, rate);
        server->notifyClients(kNotificationSampleRateChanged);
    }
}

int32_t onDriverMessage(int32_t selector, int32_t value, void*, double*) {
    ZavoServer* server = currentServer.load(std::memory_order_acquire);
    if (server == nullptr) return 0;
    return server->handleDriverMessage(selector, value);
}

}  // namespace

DriverCallbacks driverCallbacks = {onBufferSwitch, onSampleRateChanged, onDriverMessage,
                                   onBufferSwitchTimeInfo};

int32_t ZavoServer::handleDriverMessage(int32_t selector, int32_t value) {
    switch (selector) {
        case kMessageSelectorSupported:
            if (value == 2 || value == 3 || value == 6 || value == 7) return 1;
            if (value == 10) return forwardDriverMessage(10);
            return 0;
        case kMessageEngineVersion:
            return 2;
        case kMessageResetRequest:
            resetRequested = true;
            return 1;
        case kMessageResyncRequest:
        case kMessageLatenciesChanged:
            return forwardDriverMessage(selector);
        case kMessageSupportsTimeInfo:
            return 1;
        default:
            if (selector >= 10 && selector <= 15) return forwardDriverMessage(selector);
            return 0;
    }
}

}  // namespace zavo
