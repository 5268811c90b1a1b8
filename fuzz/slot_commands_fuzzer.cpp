// Whole client slots as a broken or hostile client may leave them, fed to the server's slot
// pass: every field before the audio, any command code, any keep-alive value, any handle
// cell. The server in this process drives the scripted driver, answering like a plain device.
//
// Input: per slot one byte for its index, then the slot's first bytes up to its audio; the
// last byte chooses the elapsed time of the passes.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "server/zavo_server.h"

namespace {

zavo::ZavoServer* server = nullptr;
// This target is the request loop: the server's own stays held for the process's life.
zavo::ZavoServer::RequestLoopPause* requestLoopHeld = nullptr;
constexpr size_t kSlotHead = offsetof(zavo::ClientSlot, outputSamples);

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zavo::fuzz::prepareEnvironment();
    zavoFuzzDriverSetScript(nullptr, 0);
    server = new zavo::ZavoServer(zavo::fuzz::kDriverName, 0);
    requestLoopHeld = new zavo::ZavoServer::RequestLoopPause(*server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zavo::SharedRegion* region = server->region();
    if (region == nullptr || size < 2) return 0;
    const int32_t elapsed = data[size - 1] % 2 == 0 ? 0 : 1000;
    size_t at = 0;
    while (at + 1 < size) {
        zavo::ClientSlot& slot = region->slots[data[at++] % zavo::kMaxClients];
        const size_t n = std::min(kSlotHead, size - 1 - at);
        std::memcpy(static_cast<void*>(&slot), data + at, n);
        at += n;
        // Any event number works alike; a few keep the events this makes countable.
        zavo::sharedStore(slot.eventNumber, static_cast<int32_t>(slot.eventNumber & 7) - 1);
    }
    server->exchange().scanSlots(elapsed);
    server->exchange().scanSlots(elapsed);

    // Every slot freed and the driver closed, so that each input starts alike.
    for (zavo::ClientSlot& slot : region->slots) {
        zavo::sharedStore(slot.inUse, 0);
        zavo::sharedStore(slot.resetPending, 0);
    }
    server->driver().closeDriver();
    return 0;
}
