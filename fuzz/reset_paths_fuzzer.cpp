// Notifications and driver resets against clients that rewrite their slots: resetPending,
// inUse and the event number set and cleared at any point, Attach and Detach posted with a
// reset pending or not, notifications and driver messages with clients that answer anything
// or stay silent, reset requests from the driver, clients told to reset that fall silent,
// slot locks let go of. The server's parts are composed here as the server composes them, with a
// `running` flag of the target's own: a server that is ending waits for no answer, one that
// runs waits for every client.
//
// What must hold: no fault, undefined behaviour or hang; a reset marks every slot in use as
// told and closes the driver; once every client has fallen silent nobody is awaited any
// more; after every client has detached nothing is awaited and the driver is closed.
//
// Input: steps of two bytes (step and slot, argument).

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "fuzz/fuzz_support.h"
#include "fuzz/layout_driver.h"
#include "host/buffer_cycle.h"
#include "host/driver_host.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "protocol/protocol.h"
#include "server/client_exchange.h"

namespace {

using zavo::ClientSlot;
using zavo::sharedLoad;
using zavo::sharedStore;

constexpr int kSlots = 4;

// The server's parts as ZavoServer composes them, minus its threads.
struct Parts {
    std::atomic<bool> running{true};
    zavo::SharedMemory memory;
    zavo::SharedRegion* region;
    zavo::Signal processReply{zavo::kProcessReplyEventName};
    zavo::ClientExchange exchange;
    zavo::RunSupport run;
    zavo::BufferCycle cycle;
    zavo::DriverHost driver;

    Parts()
        : region(static_cast<zavo::SharedRegion*>(
              memory.map(zavo::kSharedRegionName, zavo::kSharedRegionSize))),
          exchange(memory, region, driver, cycle, running),
          cycle(region, processReply, exchange, run),
          driver(zavo::fuzz::kLayoutDriverName, 0, region, cycle, exchange) {}
};

Parts* parts = nullptr;
// The answer of the clients of each event number to a notification; -1: silent.
std::atomic<int32_t> answers[kSlots];
zavo::SlotLock* slotLocks = nullptr;

// The clients of event number `number`: each notification is answered with what `answers`
// says, in every slot in use with that number.
void answerNotifications(int32_t number) {
    auto* request = new zavo::Signal(zavo::slotEventName(zavo::SlotEvent::ServerRequest, number));
    auto* reply =
        new zavo::Signal(zavo::slotEventName(zavo::SlotEvent::ServerRequestReply, number));
    for (;;) {
        const zavo::WaitResult woke = request->signalAndWait(5);
        // A wait that fails at once is not retried in a spin.
        if (woke == zavo::WaitResult::Failed)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (woke != zavo::WaitResult::Signalled) continue;
        const int32_t answer = answers[number].load();
        if (answer < 0) continue;
        for (ClientSlot& slot : parts->region->slots)
            if (sharedLoad(slot.eventNumber) == number && sharedLoad(slot.inUse) != 0)
                sharedStore(slot.notificationReply, answer);
        reply->signal();
    }
}

// Whether a notification now would meet a client that does not answer: one told to stay
// silent, one whose number no client serves, or one of two slots that share a number (both
// slots wait for the one reply event, whose one answer reaches only one of them).
bool someoneSilent() {
    uint32_t numbers = 0;
    for (const ClientSlot& slot : parts->region->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        const int32_t number = sharedLoad(slot.eventNumber);
        if (number < 0 || number >= kSlots || answers[number].load() < 0) return true;
        if ((numbers & (1u << number)) != 0) return true;
        numbers |= 1u << number;
    }
    return false;
}

void handleReset() {
    uint32_t told = 0;
    for (int i = 0; i < zavo::kMaxClients; ++i)
        if (sharedLoad(parts->region->slots[i].inUse) != 0) told |= 1u << i;
    parts->exchange.handleDriverReset();
    if (parts->driver.loaded()) std::abort();
    if (told != 0 && !parts->exchange.awaitsReattach()) std::abort();
    for (int i = 0; i < zavo::kMaxClients; ++i) {
        if ((told & (1u << i)) == 0) continue;
        const ClientSlot& slot = parts->region->slots[i];
        if (sharedLoad(slot.inUse) != 1 || sharedLoad(slot.resetPending) != 1 ||
            sharedLoad(slot.notification) != zavo::kNotificationDriverMessage ||
            sharedLoad(slot.messageSelector) != zavo::kMessageResetRequest)
            std::abort();
    }
}

void step(uint8_t op, uint8_t arg) {
    ClientSlot& slot = parts->region->slots[(op >> 4) % kSlots];
    const auto value = static_cast<int32_t>(arg % 4 == 3 ? arg - 128 : arg % 3);
    // A silent client is only met by a server that is ending (one that runs would wait 2 s
    // for it); now and then the server is ending anyway.
    parts->running = !someoneSilent() && (arg & 0x80) == 0;
    switch (op & 15) {
        case 0: {
            constexpr int32_t kCommands[] = {
                zavo::kCommandAttach,         zavo::kCommandDetach,   zavo::kCommandStart,
                zavo::kCommandStop,           zavo::kCommandNoAction, zavo::kCommandCreateBuffers,
                zavo::kCommandSetSampleRate,  zavo::kCommandFuture,   0,
                -1};
            sharedStore(slot.keepAlive, arg >= 200 ? -40000 : 0);
            sharedStore(slot.requestedRate, 48000.0);
            sharedStore(slot.command, kCommands[arg % std::size(kCommands)]);
            break;
        }
        case 1:
            sharedStore(slot.resetPending, value);
            break;
        case 2:
            sharedStore(slot.inUse, value);
            break;
        case 3:
            // Its own number, another slot's, or one that no client serves.
            sharedStore(slot.eventNumber, static_cast<int32_t>(arg % (kSlots + 1)));
            break;
        case 4:
            parts->exchange.scanSlots(arg % 2 == 0 ? 0 : 1000);
            break;
        case 5:
            handleReset();
            break;
        case 6:
            parts->exchange.notifyClients(zavo::kNotificationSampleRateChanged);
            parts->exchange.serveNotifications();
            break;
        case 7: {
            constexpr int32_t kSelectors[] = {zavo::kMessageResyncRequest,
                                              zavo::kMessageLatenciesChanged, 1000, 1001,
                                              zavo::kMessageSelectorSupported};
            const int32_t selector = kSelectors[arg % std::size(kSelectors)];
            const int32_t result = selector == zavo::kMessageSelectorSupported
                                       ? parts->driver.handleDriverMessage(selector, 1000)
                                       : parts->driver.handleDriverMessage(selector, 0);
            if (result != 0 && result != 1) std::abort();
            break;
        }
        case 8:
            // Every client falls silent: the keep-alive rule frees each slot, awaited or not
            // (a lost slot ends a pass while the driver is closed, so one pass per slot).
            for (ClientSlot& silent : parts->region->slots)
                sharedStore(silent.keepAlive, zavo::kKeepAliveLimit - 1);
            for (int pass = 0; pass < zavo::kMaxClients; ++pass) parts->exchange.scanSlots(0);
            if (parts->exchange.awaitsReattach()) std::abort();
            break;
        case 9:
            answers[arg % kSlots] = arg >= 192 ? -1 : (arg >> 2) % 3;
            break;
        case 10:
            // The driver asks for a reset; the request loop carries it out.
            if (parts->driver.handleDriverMessage(zavo::kMessageResetRequest, 0) != 1) std::abort();
            if (parts->driver.takeResetRequest()) handleReset();
            break;
        case 11: {
            const int index = (op >> 4) % kSlots;
            if (arg % 2 == 0)
                slotLocks[index].acquire(index, 0);
            else
                slotLocks[index].release();
            break;
        }
        case 12:
            parts->exchange.checkSlotLocks();
            parts->exchange.dropLostClients();
            break;
        default:
            sharedStore(slot.keepAlive, value);
            break;
    }
}

// Every client detaches, and a reset nobody comes back from expires.
void detachAll() {
    parts->running = true;
    for (auto& answer : answers) answer = 1;
    for (int i = 0; i < kSlots; ++i) slotLocks[i].release();
    for (ClientSlot& slot : parts->region->slots) {
        sharedStore(slot.keepAlive, 0);
        sharedStore(slot.resetPending, 0);
        sharedStore(slot.command, static_cast<int32_t>(zavo::kCommandDetach));
        sharedStore(slot.inUse, 1);
    }
    parts->exchange.scanSlots(0);
    if (parts->exchange.awaitsReattach() || parts->driver.loaded()) std::abort();
    for (ClientSlot& slot : parts->region->slots)
        std::memset(static_cast<void*>(&slot), 0, offsetof(ClientSlot, clientName));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zavo::fuzz::prepareEnvironment();
    ZavoFuzzLayout layout = {2, 2, {19, 19}, {19, 19}, 64, 48000.0, false};
    zavoFuzzLayoutDriverSet(&layout);
    parts = new Parts;
    if (parts->region == nullptr) std::abort();
    slotLocks = new zavo::SlotLock[kSlots];
    for (int32_t number = 0; number < kSlots; ++number) {
        answers[number] = 1;
        std::thread(answerNotifications, number).detach();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (int i = 0; i < kSlots; ++i) sharedStore(parts->region->slots[i].eventNumber, i);
    for (size_t at = 0; at + 1 < size; at += 2) step(data[at], data[at + 1]);
    detachAll();
    return 0;
}
