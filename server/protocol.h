#pragma once
// The client protocol's codes and event names, shared by the server and any client.

#include <cstdint>
#include <cstdio>
#include <string>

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

enum ServerNotification : int32_t {
    kNotificationDriverMessage = 1000,
    kNotificationSampleRateChanged = 1001,
};

inline constexpr char kRequestEventName[] = "ZAVOC2SRequest";
inline constexpr char kProcessReplyEventName[] = "ZAVOS2CProcessReply";
inline constexpr char kInstanceLockName[] = "Zavo_Server_Instance";

// Liveness: a slot whose keepAlive falls below this is dropped.
inline constexpr int32_t kKeepAliveLimit = -30000;

enum class SlotEvent { ServerRequest, ServerRequestReply, ProcessRequest, CommandReply };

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

}  // namespace zavo
