// The buffer cycle against clients that rewrite their slots while the server reads them.
// This thread plays the device's data thread and runs buffer switches through the host's
// entry point on the real server; a second thread, driven by the input, plays up to four
// hostile clients: it flips inUse, started, outputReady and outputWanted at any moment,
// fills the output halves with NaNs, infinities, denormals and any bits, and now and then
// answers a cycle the way a real client does. Both ways of collecting run: in the buffer
// switch, and on the reply thread for a device that takes output-ready notices.
//
// What must hold whatever the clients do: no fault or undefined behaviour; what the device
// gets is a sample of its type (a float device never gets a NaN or an infinity, a narrow
// integer in a 32-bit container stays within its bits); at most one notice per switch.
//
// Input: 13 bytes of layout (flags, eight output and three input sample types, the number
// of switches), then the clients' steps, two or more bytes each, repeated until the
// switches are done.

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <thread>

#include "drivers/sample_types.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/layout_driver.h"
#include "platform/signal.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"

namespace {

using zavo::ClientSlot;

zavo::ZavoServer* server = nullptr;
zavo::ZavoServer::RequestLoopPause* requestLoopHeld = nullptr;
// The clients' own handles of the events: what a client process opens by name.
zavo::EventHandle processRequest[4] = {};
zavo::Signal* processReply = nullptr;

constexpr int kClients = 4;
constexpr size_t kLayoutBytes = 13;
constexpr int32_t kTypes[] = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
constexpr int32_t kFrames[] = {1, 17, 64, 256};

float patternValue(int pattern, uint32_t bits) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float values[] = {std::numeric_limits<float>::quiet_NaN(),
                                -std::numeric_limits<float>::quiet_NaN(),
                                inf,
                                -inf,
                                std::numeric_limits<float>::denorm_min(),
                                -std::numeric_limits<float>::denorm_min(),
                                std::numeric_limits<float>::max(),
                                -std::numeric_limits<float>::max(),
                                1.0f,
                                -1.0f,
                                0.5f,
                                1.0000001f,
                                0.0f,
                                1e30f};
    if (pattern < static_cast<int>(std::size(values))) return values[pattern];
    return std::bit_cast<float>(bits);  // any bits, signalling NaNs among them
}

// One client step; returns the bytes it used.
size_t clientStep(const uint8_t* data, size_t left, int32_t frames) {
    if (left < 2) return left;
    zavo::SharedRegion& region = *server->region();
    const uint8_t op = data[0];
    const uint8_t arg = data[1];
    const int index = (op >> 3) % kClients;
    ClientSlot& slot = region.slots[index];
    const auto value = static_cast<int32_t>(arg % 3 == 2 ? arg - 128 : arg % 3);
    switch (op & 7) {
        case 0:
            zavo::sharedStore(slot.inUse, value);
            return 2;
        case 1:
            zavo::sharedStore(slot.started, value);
            return 2;
        case 2:
            zavo::sharedStore(slot.outputReady, value);
            processReply->signal();
            return 2;
        case 3:
            zavo::sharedStore(slot.outputWanted[arg & 7], static_cast<uint8_t>(arg >> 3));
            return 2;
        case 4: {
            uint32_t bits = 0;
            if (left >= 6) std::memcpy(&bits, data + 2, 4);
            const float v = patternValue(arg >> 4, bits);
            float* samples = zavo::outputSamplesOf(slot, (arg >> 3) & 1, arg & 7);
            for (int32_t j = 0; j < frames; ++j) samples[j] = v;
            return std::min<size_t>(left, 6);
        }
        case 5: {
            if (left < 7) return left;
            uint32_t bits;
            std::memcpy(&bits, data + 3, 4);
            float* samples = zavo::outputSamplesOf(slot, (op >> 6) & 1, arg & 7);
            samples[data[2] % frames] = std::bit_cast<float>(bits);
            return 7;
        }
        case 6:
            // A client that waits for its cycle and answers it.
            if (zavo::Signal::signalAndWait(processRequest[index], 1)) {
                zavo::sharedStore(slot.outputReady, 1);
                processReply->signal();
            }
            return 2;
        default:
            std::this_thread::yield();
            return 1;
    }
}

// What the device finds in half `half` of output channel `channel`.
void checkOutput(int32_t channel, int32_t type, int32_t half, int32_t frames) {
    const auto* bytes =
        static_cast<const uint8_t*>(zavoFuzzLayoutDriverOutput(channel, half));
    if (bytes == nullptr) return;
    const zavo::SampleTypeInfo* info = zavo::findSampleType(type);
    if (info == nullptr || info->bytes != 4 || (info->bits == 32 && !info->isFloat)) return;
    for (int32_t j = 0; j < frames; ++j) {
        uint32_t word;
        std::memcpy(&word, bytes + 4 * j, 4);
        if (info->bigEndian) word = __builtin_bswap32(word);
        if (info->isFloat) {
            if (!std::isfinite(std::bit_cast<float>(word))) std::abort();
            continue;
        }
        // Right-aligned and sign-extended: the bits above the sample repeat its sign.
        const auto v = static_cast<int32_t>(word);
        if ((v >> (info->bits - 1)) != 0 && (v >> (info->bits - 1)) != -1) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    zavo::fuzz::prepareEnvironment();
    server = new zavo::ZavoServer(zavo::fuzz::kLayoutDriverName, 0);
    requestLoopHeld = new zavo::ZavoServer::RequestLoopPause(*server);
    for (int i = 0; i < kClients; ++i)
        processRequest[i] =
            zavo::Signal::createEvent(zavo::slotEventName(zavo::SlotEvent::ProcessRequest, i));
    processReply = new zavo::Signal(zavo::kProcessReplyEventName);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zavo::SharedRegion* region = server->region();
    if (region == nullptr || size < kLayoutBytes) return 0;
    ZavoFuzzLayout layout{};
    layout.takesNotices = (data[0] & 1) != 0;
    layout.outputs = 1 + ((data[0] >> 1) & 7);
    layout.inputs = (data[0] >> 4) & 3;
    layout.bufferFrames = kFrames[data[0] >> 6];
    layout.rate = 192000.0;  // short cycles: a deadline that passes costs little
    for (int c = 0; c < 8; ++c) layout.outputTypes[c] = kTypes[data[1 + c] % 16];
    for (int c = 0; c < 3; ++c) layout.inputTypes[c] = kTypes[data[9 + c] % 16];
    const int switches = 1 + data[12] % 12;
    const uint8_t* steps = data + kLayoutBytes;
    const size_t stepBytes = size - kLayoutBytes;
    zavoFuzzLayoutDriverSet(&layout);

    // The clients attached as the server leaves them, each wanting every channel.
    for (int i = 0; i < kClients; ++i) {
        ClientSlot& slot = region->slots[i];
        zavo::sharedStore(slot.eventNumber, i);
        for (int c = 0; c < 8; ++c) {
            zavo::sharedStore(slot.outputWanted[c], uint8_t{1});
            zavo::sharedStore(slot.inputWanted[c], uint8_t{1});
        }
        zavo::sharedStore(slot.inUse, 1);
        server->exchange().ensureSlotEvents(slot);
    }
    if (!server->driver().openDriver() || !server->driver().createDriverBuffers()) std::abort();
    for (int i = 0; i < kClients; ++i) zavo::sharedStore(region->slots[i].started, 1);
    if (!server->driver().startDriver()) std::abort();
    const zavo::DriverCallbacks* host = zavoFuzzLayoutDriverCallbacks();
    if (host == nullptr) std::abort();

    std::atomic<bool> done{false};
    std::thread clients([&] {
        if (stepBytes < 2) return;
        for (size_t at = 0; !done.load(std::memory_order_relaxed);
             at = at >= stepBytes ? 0 : at)
            at += clientStep(steps + at, stepBytes - at, layout.bufferFrames);
    });
    for (int k = 0; k < switches; ++k) {
        host->onBufferSwitch(k & 1, 1);
        // Without notices the switch itself hands the half over before it returns.
        if (!layout.takesNotices)
            for (int32_t c = 0; c < layout.outputs; ++c)
                checkOutput(c, layout.outputTypes[c], k & 1, layout.bufferFrames);
    }
    done = true;
    clients.join();

    for (ClientSlot& slot : region->slots) {
        zavo::sharedStore(slot.started, 0);
        zavo::sharedStore(slot.inUse, 0);
        zavo::sharedStore(slot.outputReady, 0);
    }
    // Stopped, the cycle has ended every collection: whatever the reply thread handed over
    // lies in the halves now.
    server->driver().stopDriver();
    for (int32_t c = 0; c < layout.outputs; ++c)
        for (int32_t half = 0; half < 2; ++half)
            checkOutput(c, layout.outputTypes[c], half, layout.bufferFrames);
    if (zavoFuzzLayoutDriverNotices() > switches) std::abort();
    server->driver().closeDriver();
    // Every input starts from the same slots.
    for (int i = 0; i < kClients; ++i) {
        ClientSlot& slot = region->slots[i];
        std::memset(static_cast<void*>(&slot), 0, offsetof(ClientSlot, clientName));
        for (int half = 0; half < 2; ++half)
            for (int c = 0; c < 8; ++c)
                std::memset(zavo::outputSamplesOf(slot, half, c), 0, sizeof(float) * 256);
    }
    return 0;
}
