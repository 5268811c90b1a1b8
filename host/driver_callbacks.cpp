// The four standard entry points through which the driver calls the host. The driver's
// interface gives them no context, so they reach the one host through a process-wide
// pointer; they do nothing outside a host's life.

#include <atomic>
#include <cstring>

#include "drivers/call_layer.h"
#include "host/buffer_cycle.h"
#include "host/driver_host.h"
#include "protocol/protocol.h"

namespace zavo {

namespace {

// The one host the context-free entry points reach.
std::atomic<DriverHost*> entryPointHost{nullptr};

// Without a host the driver gets back the record it passed in; otherwise the host's cycle decides
// which record is returned.
TimeInfoRecord* onBufferSwitchTimeInfo(TimeInfoRecord* time, int32_t index, int32_t switchFlag) {
    DriverHost* host = entryPointHost.load(std::memory_order_acquire);
    if (host == nullptr) return time;
    return host->bufferSwitch(time, index, switchFlag);
}

// The plain switch carries no time information, so a zeroed record is built here and given the
// driver's current sample position and system time before the host's cycle handles it; the record
// the host returns is dropped.
void onBufferSwitch(int32_t index, int32_t switchFlag) {
    DriverHost* host = entryPointHost.load(std::memory_order_acquire);
    if (host == nullptr) return;
    TimeInfoRecord record;
    std::memset(&record, 0, sizeof record);
    WideValue position{0, 0};
    WideValue stamp{0, 0};
    ZAVOGetSamplePosition(&position, &stamp);
    record.samplePosition = position;
    record.systemTime = stamp;
    host->bufferSwitch(&record, index, switchFlag);
}

void onSampleRateChanged(double rate) {
    DriverHost* host = entryPointHost.load(std::memory_order_acquire);
    if (host != nullptr) host->sampleRateChanged(rate);
}

// The two trailing arguments of the message call are ignored; without a host every message is
// answered 0.
int32_t onDriverMessage(int32_t selector, int32_t value, void*, double*) {
    DriverHost* host = entryPointHost.load(std::memory_order_acquire);
    if (host == nullptr) return 0;
    return host->handleDriverMessage(selector, value);
}

// Aggregate initialisation, so the order must follow the fields of DriverCallbacks.
constexpr DriverCallbacks kEntryPoints = {onBufferSwitch, onSampleRateChanged, onDriverMessage,
                                          onBufferSwitchTimeInfo};

}  // namespace

const DriverCallbacks& hostEntryPoints() { return kEntryPoints; }

// A plain store: a later host replaces an earlier one, which then no longer receives calls.
void setEntryPointHost(DriverHost* host) {
    entryPointHost.store(host, std::memory_order_release);
}

void releaseEntryPointHost(DriverHost* host) {
    // Only its own: a host made since then stays reachable.
    entryPointHost.compare_exchange_strong(host, nullptr, std::memory_order_acq_rel);
}

// For the supported-selector query, `value` names the message asked about; only the selectors
// answered directly here, plus the first client message when every client answers nonzero, count
// as supported.
int32_t DriverHost::handleDriverMessage(int32_t selector, int32_t value) {
    switch (selector) {
        case kMessageSelectorSupported:
            if (value == kMessageEngineVersion || value == kMessageResetRequest ||
                value == kMessageLatenciesChanged || value == kMessageSupportsTimeInfo ||
                value == kMessageOverload)
                return 1;
            if (value == kFirstClientMessage) return listener_.forwardDriverMessage(value);
            return 0;
        // The engine version is answered as 2 without asking the clients.
        case kMessageEngineVersion:
            return 2;
        // The flag is set before the listener is told, so a listener that calls takeResetRequest
        // at once finds it; takeResetRequest clears it only once.
        case kMessageResetRequest:
            resetRequested_ = true;
            listener_.resetRequested();
            return 1;
        // Resync and latency changes go to every client; the answer is 1 only when all of them
        // answered nonzero.
        case kMessageResyncRequest:
        case kMessageLatenciesChanged:
            return listener_.forwardDriverMessage(selector);
        case kMessageSupportsTimeInfo:
            return 1;
        case kMessageOverload:
            cycle_.accounting().driverOverload();
            return 1;
        default:
            // Selectors in the client range are forwarded in the same way; any other selector is
            // answered 0.
            if (selector >= kFirstClientMessage && selector <= kLastClientMessage)
                return listener_.forwardDriverMessage(selector);
            return 0;
    }
}

}  // namespace zavo
