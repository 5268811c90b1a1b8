// What a hostile or broken driver answers, through the real plug-in loader and call layer:
// channel counts, buffer sizes, clock-source counts, channel records and sample types of any
// value, failures at any step, buffer addresses left empty. The server opens the driver for
// one attached slot, creates buffers, starts, runs a few buffer cycles with the slot's output
// mixed in, changes the rate, makes an extension call, stops and closes.
//
// Input: 33 bytes for the slot (wanted inputs and outputs as two 128-bit masks, the extension
// selector), the rest is the driver's script.

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_support.h"
#include "server/zavo_server.h"

namespace {

zavo::ZavoServer* server = nullptr;
// This target is the request loop: the server's own stays held for the process's life.
zavo::ZavoServer::RequestLoopPause* requestLoopHeld = nullptr;
constexpr size_t kHarnessBytes = 33;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zavo::fuzz::prepareEnvironment();
    server = new zavo::ZavoServer(zavo::fuzz::kDriverName, 0);
    requestLoopHeld = new zavo::ZavoServer::RequestLoopPause(*server);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zavo::SharedRegion* region = server->region();
    if (region == nullptr || size < kHarnessBytes) return 0;
    zavoFuzzDriverSetScript(data + kHarnessBytes, size - kHarnessBytes);

    zavo::ClientSlot& slot = region->slots[0];
    zavo::sharedStore(slot.eventNumber, 0);
    zavo::sharedStore(slot.keepAlive, 0);
    for (int c = 0; c < zavo::kMaxChannels; ++c) {
        slot.inputWanted[c] = (data[c / 8] >> (c % 8)) & 1;
        slot.outputWanted[c] = (data[16 + c / 8] >> (c % 8)) & 1;
    }
    zavo::sharedStore(slot.futureSelector, static_cast<int32_t>(data[32] % 18));
    zavo::sharedStore(slot.inUse, 1);

    if (server->driver().openDriver()) {
        server->driver().createDriverBuffers();
        zavo::sharedStore(slot.started, 1);
        if (server->driver().startDriver()) {
            for (int32_t cycle = 0; cycle < 3; ++cycle) {
                // The slot's reply is there before the cycle asks for it.
                zavo::sharedStore(slot.outputReady, 1);
                server->cycle().wakeCollector();
                zavo::TimeInfoRecord time{};
                server->cycle().bufferSwitch(&time, cycle, 1);
            }
        }
        server->driver().changeSampleRate(44100.0);
        server->driver().forwardFuture(slot);
        zavo::sharedStore(slot.started, 0);
        server->driver().stopDriver();
    }
    zavo::sharedStore(slot.inUse, 0);
    server->driver().closeDriver();
    zavoFuzzDriverSetScript(nullptr, 0);
    return 0;
}
