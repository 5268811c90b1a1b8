#pragma once
// The shared region "ZAVOSharedMemory": a header describing the loaded driver, sixteen client
// slots and the driver's input audio for all clients. Little-endian, no pointers, the same
// byte layout on every build; every offset is pinned below.
//
// Who writes what (the named events order every hand-over; no lock):
//   header                      server only; clients read
//   slot: requestedRate, futureSelector, clockSourceIndex, the three future blocks,
//         eventNumber, keepAlive, outputReady (set), inputWanted, outputWanted,
//         clientName, outputSamples, command (post)          client
//   slot: started, result, notification, messageSelector, resetPending, the four
//         handle cells, command (clear), outputReady (clear)  server
//   slot: inUse                 client claims (0 -> 1); server sets 1 on Attach, 0 on a
//                               failed Attach, Detach, lost connection and driver reset
//   slot: lockHeld              client sets 1 once it holds the slot lock and 0 before it
//                               gives the slot back; server clears it when it frees the slot
//   slot: notificationReply     server clears before each notification; client answers
//   inputSamples                server writes; clients read
//
// Fields shared across processes are accessed through sharedLoad/sharedStore (atomic_ref).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "drivers/zavo_driver.h"

namespace zavo {

inline constexpr char kSharedRegionName[] = "ZAVOSharedMemory";
inline constexpr uint32_t kSharedRegionSize = 142645576;
inline constexpr int kMaxClients = 16;
inline constexpr int kMaxChannels = 128;
inline constexpr int kMaxFrames = 8192;
inline constexpr int kMaxClockSources = 256;

struct RegionHeader {
    double sampleRate;              // Hz; 48000.0 when the driver leaves the query unanswered
    int32_t driverLoaded;           // a driver is loaded and initialised
    int32_t driverRunning;          // the driver is streaming
    int32_t inputChannelCount;      // input channels the driver offers (at most 128 used)
    int32_t outputChannelCount;     // output channels (at most 128 used)
    int32_t clockSourceCount;       // valid entries of clockSources
    int32_t bufferSize;             // frames per buffer half, at most 8192
    int32_t inputLatency;           // frames, as the driver reports
    int32_t outputLatency;          // frames, as the driver reports
    int32_t outputReadySupported;   // 1: a reply thread collects output; 0: the buffer switch
    TimeInfoRecord timeInfo;        // time record of the latest buffer switch
    int32_t bufferIndex;            // half (0 or 1) exchanged in the current cycle
    int32_t switchFlag;             // the driver's switch flag, unchanged
    ChannelInfoRecord inputChannels[kMaxChannels];   // entry j: driver input channel j
    ChannelInfoRecord outputChannels[kMaxChannels];  // entry j: driver output channel j
    ClockSourceRecord clockSources[kMaxClockSources];
    char driverName[128];           // driver open or being opened, else the next one (127 chars)
    char driverMessage[128];        // status text of the latest open attempt
};

struct ClientSlot {
    double requestedRate;             // Hz, argument of CanSampleRate and SetSampleRate
    uint8_t reserved0[16];
    uint8_t futureBlock3[20];         // parameter block of Future selector 3
    uint8_t futureBlock4[144];        // parameter block of Future selector 4
    uint8_t futureBlock5to8[48];      // parameter block of Future selectors 5..8
    uint32_t serverRequestEvent;      // server's own handles, meaningful only in the server
    uint32_t serverRequestReplyEvent;
    uint32_t processRequestEvent;
    uint32_t commandReplyEvent;
    int32_t eventNumber;              // replaces %d in the slot's event names
    int32_t inUse;                    // the slot belongs to a client
    int32_t started;                  // the client takes part in every buffer cycle
    int32_t lockHeld;                 // 1: the client holds the slot lock (see the table)
    int32_t command;                  // posted ClientCommand; 0 = nothing pending
    int32_t result;                   // 1 success, -1 failure; Future: the driver's code
    int32_t notification;             // ServerNotification code of the latest request
    int32_t notificationReply;        // the client's answer to it
    int32_t clockSourceIndex;         // argument of SetClockSource
    int32_t futureSelector;           // argument of Future
    int32_t messageSelector;          // driver message selector sent with DriverMessage
    int32_t keepAlive;                // liveness counter, ms; below -30000 the client is lost
    int32_t outputReady;              // output of the current cycle is complete
    int32_t resetPending;             // the client is expected to re-attach after a reset
    uint8_t inputWanted[kMaxChannels];   // nonzero: the client wants driver input j
    uint8_t outputWanted[kMaxChannels];  // nonzero: the client feeds driver output j
    char16_t clientName[128];         // UTF-16, NUL-terminated display name
    float outputSamples[2][kMaxChannels][kMaxFrames];  // the client's output audio
    uint8_t padding[4];
};

struct SharedRegion {
    RegionHeader header;
    ClientSlot slots[kMaxClients];
    float inputSamples[2][kMaxChannels][kMaxFrames];  // driver input as float, per half
};

// Header offsets.
static_assert(offsetof(RegionHeader, sampleRate) == 0);
static_assert(offsetof(RegionHeader, driverLoaded) == 8);
static_assert(offsetof(RegionHeader, driverRunning) == 12);
static_assert(offsetof(RegionHeader, inputChannelCount) == 16);
static_assert(offsetof(RegionHeader, outputChannelCount) == 20);
static_assert(offsetof(RegionHeader, clockSourceCount) == 24);
static_assert(offsetof(RegionHeader, bufferSize) == 28);
static_assert(offsetof(RegionHeader, inputLatency) == 32);
static_assert(offsetof(RegionHeader, outputLatency) == 36);
static_assert(offsetof(RegionHeader, outputReadySupported) == 40);
static_assert(offsetof(RegionHeader, timeInfo) == 44);
static_assert(offsetof(RegionHeader, bufferIndex) == 192);
static_assert(offsetof(RegionHeader, switchFlag) == 196);
static_assert(offsetof(RegionHeader, inputChannels) == 200);
static_assert(offsetof(RegionHeader, outputChannels) == 6856);
static_assert(offsetof(RegionHeader, clockSources) == 13512);
static_assert(offsetof(RegionHeader, driverName) == 25800);
static_assert(offsetof(RegionHeader, driverMessage) == 25928);
static_assert(sizeof(RegionHeader) == 26056);

// Slot offsets.
static_assert(offsetof(ClientSlot, requestedRate) == 0);
static_assert(offsetof(ClientSlot, futureBlock3) == 24);
static_assert(offsetof(ClientSlot, futureBlock4) == 44);
static_assert(offsetof(ClientSlot, futureBlock5to8) == 188);
static_assert(offsetof(ClientSlot, serverRequestEvent) == 236);
static_assert(offsetof(ClientSlot, serverRequestReplyEvent) == 240);
static_assert(offsetof(ClientSlot, processRequestEvent) == 244);
static_assert(offsetof(ClientSlot, commandReplyEvent) == 248);
static_assert(offsetof(ClientSlot, eventNumber) == 252);
static_assert(offsetof(ClientSlot, inUse) == 256);
static_assert(offsetof(ClientSlot, started) == 260);
static_assert(offsetof(ClientSlot, lockHeld) == 264);
static_assert(offsetof(ClientSlot, command) == 268);
static_assert(offsetof(ClientSlot, result) == 272);
static_assert(offsetof(ClientSlot, notification) == 276);
static_assert(offsetof(ClientSlot, notificationReply) == 280);
static_assert(offsetof(ClientSlot, clockSourceIndex) == 284);
static_assert(offsetof(ClientSlot, futureSelector) == 288);
static_assert(offsetof(ClientSlot, messageSelector) == 292);
static_assert(offsetof(ClientSlot, keepAlive) == 296);
static_assert(offsetof(ClientSlot, outputReady) == 300);
static_assert(offsetof(ClientSlot, resetPending) == 304);
static_assert(offsetof(ClientSlot, inputWanted) == 308);
static_assert(offsetof(ClientSlot, outputWanted) == 436);
static_assert(offsetof(ClientSlot, clientName) == 564);
static_assert(offsetof(ClientSlot, outputSamples) == 820);
static_assert(offsetof(ClientSlot, padding) == 8389428);
static_assert(sizeof(ClientSlot) == 8389432);

// Region offsets.
static_assert(offsetof(SharedRegion, slots) == 26056);
static_assert(offsetof(SharedRegion, inputSamples) == 134256968);
static_assert(sizeof(SharedRegion) == kSharedRegionSize);

inline SharedRegion* regionAt(void* base) { return static_cast<SharedRegion*>(base); }

// Frame 0 of driver input channel `channel` in half `half` (both must be in range).
inline float* inputSamplesOf(SharedRegion& region, int half, int channel) {
    return region.inputSamples[half & 1][channel];
}
// Frame 0 of output channel `channel` in half `half` of a slot.
inline float* outputSamplesOf(ClientSlot& slot, int half, int channel) {
    return slot.outputSamples[half & 1][channel];
}

// Fields shared with other processes are read and written as atomics so that every
// hand-over is ordered and race-free under the memory model.
template <class T>
inline T sharedLoad(const T& field, std::memory_order order = std::memory_order_acquire) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(order);
}
template <class T>
inline void sharedStore(T& field, T value, std::memory_order order = std::memory_order_release) {
    std::atomic_ref<T>(field).store(value, order);
}
template <class T>
inline T sharedExchange(T& field, T value, std::memory_order order = std::memory_order_acq_rel) {
    return std::atomic_ref<T>(field).exchange(value, order);
}

// Slots whose inUse is nonzero: the clients attached (or attaching) now.
inline int32_t countSlotsInUse(const SharedRegion& region) {
    int32_t count = 0;
    for (const ClientSlot& slot : region.slots)
        if (sharedLoad(slot.inUse) != 0) ++count;
    return count;
}

}  // namespace zavo
