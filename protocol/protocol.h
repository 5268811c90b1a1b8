#pragma once
// The client protocol's codes and event names, shared by the server and any client.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "protocol/shared_region.h"

namespace zavo {

enum ClientCommand : int32_t {
    kCommandAttach = 1002,
    kCommandDetach = 1003,
    kCommandStart = 1004,
    kCommandStop = 1005,
    kCommandCanSampleRate = 1006,
    kCommandSetSampleRate = 1007,
    kCommandNoAction = 1008,
    kCommandSetClockSource = 1009,
    kCommandCreateBuffers = 1010,
    kCommandFuture = 1011,
};

inline constexpr bool isKnownCommand(int32_t code) {
    return code >= kCommandAttach && code <= kCommandFuture;
}

enum ServerNotification : int32_t {
    kNotificationDriverMessage = 1000,
    kNotificationSampleRateChanged = 1001,
};

inline constexpr char kRequestEventName[] = "ZAVOC2SRequest";
inline constexpr char kProcessReplyEventName[] = "ZAVOS2CProcessReply";
inline constexpr char kInstanceLockName[] = "Zavo_Server_Instance";
// Set by a client that starts the server on demand: the log file the headless program keeps
// (it writes there instead of standard error and moves the file aside while it runs).
inline constexpr char kServerLogVariable[] = "ZAVO_SERVER_LOG";

// Liveness: a slot whose keepAlive falls below this is dropped.
inline constexpr int32_t kKeepAliveLimit = -30000;

// A slot's four events, in the order of their handle cells in the slot.
enum class SlotEvent { ServerRequest, ServerRequestReply, ProcessRequest, CommandReply };
inline constexpr int kSlotEventCount = 4;
inline constexpr SlotEvent kSlotEvents[kSlotEventCount] = {
    SlotEvent::ServerRequest, SlotEvent::ServerRequestReply, SlotEvent::ProcessRequest,
    SlotEvent::CommandReply};
inline constexpr int slotEventIndex(SlotEvent which) { return static_cast<int>(which); }
// The slot's cell that shows the server's handle of `which`.
inline uint32_t& slotEventCell(ClientSlot& slot, SlotEvent which) {
    switch (which) {
        case SlotEvent::ServerRequest:
            return slot.serverRequestEvent;
        case SlotEvent::ServerRequestReply:
            return slot.serverRequestReplyEvent;
        case SlotEvent::ProcessRequest:
            return slot.processRequestEvent;
        case SlotEvent::CommandReply:
            break;
    }
    return slot.commandReplyEvent;
}

// Name of one of a slot's four events for the given event number.
inline std::string slotEventName(SlotEvent which, int32_t eventNumber) {
    char name[64];
    switch (which) {
        case SlotEvent::ServerRequest:
            std::snprintf(name, sizeof name, "ZAVOS2C%dRequest", eventNumber);
            break;
        case SlotEvent::ServerRequestReply:
            std::snprintf(name, sizeof name, "ZAVOS2C%dReply", eventNumber);
            break;
        case SlotEvent::ProcessRequest:
            std::snprintf(name, sizeof name, "ZAVOS2C%dProcessRequest", eventNumber);
            break;
        case SlotEvent::CommandReply:
            std::snprintf(name, sizeof name, "ZAVOC%d2SReply", eventNumber);
            break;
    }
    return name;
}

// Future (the driver's extension call through a client): the selectors a client may send,
// and the one the server answers itself without calling the driver.
inline constexpr int32_t kFirstFutureSelector = 1;
inline constexpr int32_t kLastFutureSelector = 16;
inline constexpr int32_t kFutureSelectorAnsweredByServer = 10;
inline constexpr int32_t kFutureServerAnswer = 0x3F4847A0;

// The parameter blocks of the Future selectors within a slot: one table for both ends.
// Selectors without a row take no parameter.
struct FutureBlockRow {
    int32_t firstSelector;
    int32_t lastSelector;
    size_t offset;  // in ClientSlot
    int32_t capacity;
};
inline constexpr FutureBlockRow kFutureBlocks[] = {
    {3, 3, offsetof(ClientSlot, futureBlock3), sizeof ClientSlot::futureBlock3},
    {4, 4, offsetof(ClientSlot, futureBlock4), sizeof ClientSlot::futureBlock4},
    {5, 8, offsetof(ClientSlot, futureBlock5to8), sizeof ClientSlot::futureBlock5to8},
};
inline const FutureBlockRow* futureBlockRow(int32_t selector) {
    for (const FutureBlockRow& row : kFutureBlocks)
        if (selector >= row.firstSelector && selector <= row.lastSelector) return &row;
    return nullptr;
}
// Bytes of the selector's parameter block; 0 when it takes none.
inline int32_t futureBlockCapacity(int32_t selector) {
    const FutureBlockRow* row = futureBlockRow(selector);
    return row != nullptr ? row->capacity : 0;
}
// The selector's parameter block in `slot`; null when it takes none.
inline uint8_t* futureBlockOf(ClientSlot& slot, int32_t selector) {
    const FutureBlockRow* row = futureBlockRow(selector);
    return row != nullptr ? reinterpret_cast<uint8_t*>(&slot) + row->offset : nullptr;
}

}  // namespace zavo
