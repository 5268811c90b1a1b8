// The client side of the shared-region protocol.

#include "zavo/zavo_client.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/object_identity.h"
#include "platform/object_names.h"
#include "platform/process_launch.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "platform/thread_priority.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"

using namespace zavo;
using Clock = std::chrono::steady_clock;

namespace {

// Converts UTF-8 to at most 127 UTF-16 units (invalid bytes become U+FFFD).
std::u16string toUtf16(const char* text) {
    std::u16string out;
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    while (*s != 0 && out.size() < 127) {
        char32_t c = *s;
        int extra = 0;
        if (c >= 0xF0 && c < 0xF8) {
            c &= 0x07;
            extra = 3;
        } else if (c >= 0xE0) {
            c &= 0x0F;
            extra = 2;
        } else if (c >= 0xC0) {
            c &= 0x1F;
            extra = 1;
        } else if (c >= 0x80) {
            c = 0xFFFD;
        }
        ++s;
        for (int i = 0; i < extra; ++i) {
            if ((*s & 0xC0) != 0x80) {
                c = 0xFFFD;
                break;
            }
            c = (c << 6) | (*s++ & 0x3F);
        }
        if (c >= 0x10000) {
            if (out.size() + 2 > 127) break;
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

// How often the notification thread looks whether the server is still there, and how long a
// watcher testing a slot's lock may hold it.
constexpr auto kServerCheckInterval = std::chrono::milliseconds(250);
constexpr int32_t kSlotLockWaitMs = 20;

std::string regionPath() {
    const auto name = sharedMemoryObjectName(kSharedRegionName);
    return name ? kSharedDirectory + *name : std::string(kSharedRegionName);
}

std::string defaultServerProgram() {
    if (const char* env = std::getenv("ZAVO_SERVER_PROGRAM"); env != nullptr && *env != 0)
        return env;
    return ZAVO_INSTALLED_SERVER_PROGRAM;
}

const char* commandName(int32_t command) {
    switch (command) {
        case kCommandAttach: return "Attach";
        case kCommandDetach: return "Detach";
        case kCommandStart: return "Start";
        case kCommandStop: return "Stop";
        case kCommandCanSampleRate: return "CanSampleRate";
        case kCommandSetSampleRate: return "SetSampleRate";
        case kCommandNoAction: return "NoAction";
        case kCommandSetClockSource: return "SetClockSource";
        case kCommandCreateBuffers: return "CreateBuffers";
        case kCommandFuture: return "Future";
        default: return "an unknown command";
    }
}

// A host's callback and its user pointer, always read and written as one.
template <class Fn>
struct Callback {
    Fn fn = nullptr;
    void* user = nullptr;
};

// The client whose own thread (audio or notification) this is, if any: calls that would
// join or free that thread are refused there.
enum class OwnThread { None, Audio, Notification };
thread_local const ZavoClient* ownThreadClient = nullptr;
thread_local OwnThread ownThreadKind = OwnThread::None;

}  // namespace

struct ZavoClient {
    explicit ZavoClient(const ZavoClientOptions& options);
    ~ZavoClient();

    int32_t attach();
    int32_t detach();
    int32_t post(int32_t command, int32_t* result);
    // Runs `work` on the slot with the command lock held, once the client is attached and
    // its server is there; `work` posts through postChecked.
    template <class Work>
    int32_t withSlot(Work&& work) {
        std::lock_guard<std::mutex> lock(commandMutex);
        if (!attached) return fail(ZAVO_E_INVALID, "the client is not attached");
        if (serverLost)
            return fail(ZAVO_E_NO_SERVER,
                        "the ZAVO server has gone; the client attaches again when one is back");
        return work(*slot);
    }
    int32_t postChecked(int32_t command, int32_t* result);
    int32_t setChannels(const int32_t* inputs, int32_t inputCount, const int32_t* outputs,
                        int32_t outputCount);
    int32_t start();
    int32_t fail(int32_t code, std::string text) {
        std::lock_guard<std::mutex> lock(errorMutex);
        lastError = std::move(text);
        return code;
    }
    // A command the server answered with failure: which one, and the driver's status text
    // when it tells something. Region mapped.
    int32_t refused(int32_t command, const std::string& detail = "");
    // Whether the wanted channels exist in the loaded driver; when the server has no driver
    // loaded right now (a reset in progress), nothing can be told and they pass. Command lock
    // held.
    int32_t checkWanted(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs);
    bool onOwnThread() const { return ownThreadClient == this; }
    bool onAudioThread() const {
        return ownThreadClient == this && ownThreadKind == OwnThread::Audio;
    }
    template <class Fn>
    void setCallback(Callback<Fn>& target, Fn fn, void* user) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        target = Callback<Fn>{fn, user};
    }
    // A copy, so that the host's callback runs with no lock held: it may call back in.
    template <class Fn>
    Callback<Fn> callback(const Callback<Fn>& source) {
        std::lock_guard<std::mutex> lock(callbackMutex);
        return source;
    }

    int32_t ensureServer();
    // Maps the region that the name refers to now (keeping the present mapping when it is
    // the same object) and waits until a server marks it as served. Command lock held.
    int32_t mapServedRegion(int timeoutMs);
    // Claims a slot, takes its lock and attaches; starts the audio thread. Command lock held.
    int32_t connect(int timeoutMs);
    // Lets go of the slot: audio thread, events and slot lock. Command lock held.
    void releaseSlot();
    // Marks this client's channels in its slot and points the audio thread at them.
    void adoptChannels();
    // After a re-attach: buffers and start as the host had them. Command lock held.
    int32_t resumeStreaming();
    bool openSlotEvents(int index);
    void closeSlotEvents();
    void startProcessThread();
    void stopProcessThread();
    void stopThreads();
    void processLoop();
    void notificationLoop();
    void reattachAfterReset();
    // The server has gone, or no longer counts this client (notification thread).
    bool serverHasGone();
    void loseServer();
    void awaitServer();
    void reportServer(int32_t event) {
        const auto cb = callback(serverCallback);
        if (cb.fn != nullptr) cb.fn(cb.user, event);
    }
    int32_t postLocked(int32_t command, int32_t* result);
    void rebuildChannelMap();

    // Options.
    std::u16string name;
    bool startServer;
    std::string serverProgram;
    int timeoutMs;
    int serverStartTimeoutMs;

    // The host's callbacks may be changed at any time. The process callback is guarded by
    // channelMutex, which the audio thread holds for the cycle; the others by callbackMutex,
    // held only to copy them.
    Callback<ZavoProcessCallback> processCallback;
    std::mutex callbackMutex;
    Callback<ZavoRateCallback> rateCallback;
    Callback<ZavoMessageCallback> messageCallback;
    Callback<ZavoResetCallback> resetCallback;
    Callback<ZavoServerCallback> serverCallback;

    // A region found replaced after a server's end is mapped anew; the old mapping is kept
    // until the client ends, so that nothing that still points into it can fault.
    std::unique_ptr<SharedMemory> memory = std::make_unique<SharedMemory>();
    std::vector<std::unique_ptr<SharedMemory>> retiredMemory;
    // Guards `region` for the host's reads of the header while a re-attach may remap.
    std::mutex regionMutex;
    SharedRegion* region = nullptr;
    ClientSlot* slot = nullptr;
    std::atomic<int> slotIndex{-1};
    SlotLock slotLock;
    Signal requestSignal;
    Signal processReplySignal;
    EventHandle serverRequest = kNoEvent;
    EventHandle serverRequestReply = kNoEvent;
    EventHandle processRequest = kNoEvent;
    EventHandle commandReply = kNoEvent;

    std::atomic<bool> attached{false};
    std::atomic<bool> hostStarted{false};
    std::atomic<bool> threadsRun{false};
    std::atomic<bool> processRun{false};
    std::atomic<bool> serverLost{false};
    int reattachDelayMs = 0;
    std::thread processThread;
    std::thread notificationThread;

    // Commands come from the host's thread and, after a driver reset or a server's return,
    // from the notification thread; one at a time. Whoever holds it may change the slot.
    std::mutex commandMutex;

    // Wanted channels and the sample pointers the audio thread hands to the host. The audio
    // thread only try-locks: while the host changes channels it plays one silent cycle. The
    // wanted channels are written with the command lock held too, so either lock lets one
    // read them.
    std::mutex channelMutex;
    std::vector<int32_t> wantedInputs;
    std::vector<int32_t> wantedOutputs;
    std::vector<const float*> inputPointers[2];
    std::vector<float*> outputPointers[2];

    mutable std::mutex errorMutex;
    std::string lastError;
    std::string errorCopy;  // stable storage for zavo_client_last_error
};

ZavoClient::ZavoClient(const ZavoClientOptions& options)
    : name(toUtf16(options.name != nullptr ? options.name : "ZAVO client")),
      startServer(options.startServer != 0),
      serverProgram(options.serverProgram != nullptr ? options.serverProgram
                                                     : defaultServerProgram()),
      timeoutMs(options.timeoutMs > 0 ? options.timeoutMs : 2000),
      serverStartTimeoutMs(options.serverStartTimeoutMs > 0 ? options.serverStartTimeoutMs
                                                            : 5000) {}

ZavoClient::~ZavoClient() { detach(); }

int32_t ZavoClient::ensureServer() {
    std::string problem;
    const InstanceState state = probeInstanceLock(kInstanceLockName, &problem);
    if (state == InstanceState::Running) return ZAVO_OK;
    // Nobody can tell whether a server runs, and none could start: starting one anyway would
    // leave a server per attach, each zeroing the region under the others' clients.
    if (state == InstanceState::Unusable)
        return fail(ZAVO_E_SYSTEM,
                    "the ZAVO server's single-instance lock cannot be used: " + problem);
    if (!startServer)
        return fail(ZAVO_E_NO_SERVER,
                    "no ZAVO server is running (and starting one is switched off)");
    std::string error;
    if (!launchDetached(serverProgram, {}, error))
        return fail(ZAVO_E_NO_SERVER,
                    "no ZAVO server is running and none could be started: " + error);
    const auto deadline = Clock::now() + std::chrono::milliseconds(serverStartTimeoutMs);
    while (Clock::now() < deadline) {
        if (isInstanceLockHeld(kInstanceLockName)) return ZAVO_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return fail(ZAVO_E_NO_SERVER,
                "the ZAVO server program " + serverProgram + " did not come up");
}

bool ZavoClient::openSlotEvents(int index) {
    serverRequest = Signal::createEvent(slotEventName(SlotEvent::ServerRequest, index));
    serverRequestReply = Signal::createEvent(slotEventName(SlotEvent::ServerRequestReply, index));
    processRequest = Signal::createEvent(slotEventName(SlotEvent::ProcessRequest, index));
    commandReply = Signal::createEvent(slotEventName(SlotEvent::CommandReply, index));
    return serverRequest && serverRequestReply && processRequest && commandReply;
}

void ZavoClient::closeSlotEvents() {
    for (EventHandle* h : {&serverRequest, &serverRequestReply, &processRequest, &commandReply}) {
        Signal::closeEvent(*h);
        *h = kNoEvent;
    }
}

int32_t ZavoClient::mapServedRegion(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The name may have been given to another object since this client mapped it (a
        // server started after the old region was removed); then the new one is mapped.
        const auto current = sectionObjectId(kSharedRegionName);
        if (region == nullptr || !current || memory->objectId() != current) {
            auto fresh = std::make_unique<SharedMemory>();
            if (void* base = fresh->map(kSharedRegionName, kSharedRegionSize)) {
                std::lock_guard<std::mutex> lock(regionMutex);
                if (region != nullptr) retiredMemory.push_back(std::move(memory));
                memory = std::move(fresh);
                region = regionAt(base);
            }
        }
        // A server marks the region once it has zeroed it; a claim made earlier could be
        // wiped.
        if (region != nullptr && memory->isServed()) return ZAVO_OK;
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (region == nullptr)
        return fail(ZAVO_E_SYSTEM, "the shared region of the ZAVO server cannot be opened");
    return fail(ZAVO_E_NO_SERVER, "a ZAVO server runs but does not serve its shared region " +
                                      regionPath() +
                                      ": the region was removed while the server runs; restart "
                                      "the server once its clients have ended");
}

void ZavoClient::adoptChannels() {
    std::lock_guard<std::mutex> lock(channelMutex);
    // The slot may hold the marks of its previous client.
    for (int c = 0; c < kMaxChannels; ++c) {
        sharedStore(slot->inputWanted[c], uint8_t{0});
        sharedStore(slot->outputWanted[c], uint8_t{0});
    }
    for (int32_t c : wantedInputs) sharedStore(slot->inputWanted[c], uint8_t{1});
    for (int32_t c : wantedOutputs) sharedStore(slot->outputWanted[c], uint8_t{1});
    rebuildChannelMap();
}

int32_t ZavoClient::connect(int timeoutMs) {
    if (const int32_t status = mapServedRegion(timeoutMs); status != ZAVO_OK) return status;
    if (!requestSignal.create(kRequestEventName) ||
        !processReplySignal.create(kProcessReplyEventName))
        return fail(ZAVO_E_SYSTEM, "the ZAVO server's events cannot be opened");

    // A claim can be wiped by a server that zeroes the region right after starting; then
    // the slot reads free again and the claim is repeated.
    for (int attempt = 0; attempt < 3; ++attempt) {
        int index = -1;
        for (int i = 0; i < kMaxClients && index < 0; ++i) {
            ClientSlot& candidate = region->slots[i];
            if (sharedLoad(candidate.inUse) != 0) continue;
            sharedStore(candidate.keepAlive, 0);
            sharedStore(candidate.eventNumber, i);
            int32_t expected = 0;
            if (!std::atomic_ref<int32_t>(candidate.inUse).compare_exchange_strong(expected, 1))
                continue;
            // A command its last client left must not pass for one of this client's. Only the
            // winner clears it: before the claim it may be another winner's command in flight.
            sharedStore(candidate.command, 0);
            // The slot's lock from the claim to the detach: the server drops this client at
            // once if its process ends. A process that still holds it (a client dropped by
            // the server that has not noticed yet) keeps the slot; a lock file that cannot be
            // used leaves this client with the keep-alive rule alone.
            if (slotLock.acquire(i, kSlotLockWaitMs) == SlotLockResult::HeldElsewhere) {
                int32_t mine = 1;
                std::atomic_ref<int32_t>(candidate.inUse).compare_exchange_strong(mine, 0);
                continue;
            }
            index = i;
        }
        if (index < 0) return fail(ZAVO_E_NO_SLOT, "all 16 ZAVO client slots are in use");
        slot = &region->slots[index];
        slotIndex = index;
        std::memset(slot->clientName, 0, sizeof slot->clientName);
        std::memcpy(slot->clientName, name.data(), name.size() * sizeof(char16_t));
        if (!openSlotEvents(index)) {
            sharedStore(slot->inUse, 0);
            releaseSlot();
            return fail(ZAVO_E_SYSTEM, "the ZAVO client slot's events cannot be opened");
        }
        adoptChannels();
        // Answer process requests from now on: the slot may still be marked started.
        startProcessThread();
        int32_t result = 0;
        const int32_t status = postLocked(kCommandAttach, &result);
        if (status == ZAVO_OK && result == 1 && sharedLoad(slot->inUse) == 1) return ZAVO_OK;
        ClientSlot* claimed = slot;
        releaseSlot();
        if (status != ZAVO_OK) {
            int32_t mine = 1;
            std::atomic_ref<int32_t>(claimed->inUse).compare_exchange_strong(mine, 0);
            return fail(status, "the ZAVO server did not answer the attach request");
        }
        if (result == 0 && sharedLoad(claimed->inUse) == 0) continue;  // wiped by a new server
        return refused(kCommandAttach);
    }
    return fail(ZAVO_E_TIMEOUT, "the ZAVO server was restarting; try again");
}

void ZavoClient::releaseSlot() {
    stopProcessThread();
    closeSlotEvents();
    slotLock.release();
    slot = nullptr;
    slotIndex = -1;
}

int32_t ZavoClient::attach() {
    // Its threads are started here and joined by a detach under way on the host's thread.
    if (onOwnThread())
        return fail(ZAVO_E_INVALID,
                    "zavo_client_attach was called from a callback of the same client; call it "
                    "from another thread");
    if (attached) return ZAVO_OK;
    if (const int32_t status = ensureServer(); status != ZAVO_OK) return status;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        if (const int32_t status = connect(serverStartTimeoutMs); status != ZAVO_OK)
            return status;
        attached = true;
        serverLost = false;
    }
    threadsRun = true;
    notificationThread = std::thread([this] { notificationLoop(); });
    return ZAVO_OK;
}

int32_t ZavoClient::detach() {
    // A detach joins the library's threads: the calling thread would wait for itself.
    if (onOwnThread())
        return fail(ZAVO_E_INVALID,
                    "zavo_client_detach was called from a callback of the same client; call it "
                    "from another thread");
    if (!attached) return ZAVO_OK;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        int32_t result = 0;
        // The slot's lock goes only once the server has freed the slot.
        if (!serverLost) postLocked(kCommandDetach, &result);
        attached = false;
    }
    hostStarted = false;
    stopThreads();
    std::lock_guard<std::mutex> lock(commandMutex);
    if (slot != nullptr) releaseSlot();
    serverLost = false;
    return ZAVO_OK;
}

int32_t ZavoClient::postLocked(int32_t command, int32_t* result) {
    Signal::signalAndWait(commandReply, 0);  // drop a reply left over from a timed-out command
    sharedStore(slot->result, 0);
    sharedStore(slot->command, command);
    requestSignal.signal();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The reply event wakes us early; a cleared command is the answer too (a failed
        // Attach on a slot whose events the server never created sets no reply event).
        Signal::signalAndWait(commandReply, 20);
        if (sharedLoad(slot->command) == 0) break;
        if (Clock::now() >= deadline) return ZAVO_E_TIMEOUT;
    }
    if (result != nullptr) *result = sharedLoad(slot->result);
    return ZAVO_OK;
}

int32_t ZavoClient::postChecked(int32_t command, int32_t* result) {
    const int32_t status = postLocked(command, result);
    if (status != ZAVO_OK)
        return fail(status, std::string("the ZAVO server did not answer ") +
                                commandName(command) + " in time");
    return ZAVO_OK;
}

int32_t ZavoClient::refused(int32_t command, const std::string& detail) {
    std::string text = std::string("the ZAVO server refused ") + commandName(command);
    if (!detail.empty()) text += " (" + detail + ")";
    char message[128];
    std::memcpy(message, region->header.driverMessage, sizeof message);
    message[127] = 0;
    // After a good open the status text says only that, which tells nothing of a refusal.
    const bool stock = sharedLoad(region->header.driverLoaded) != 0 &&
                       std::strcmp(message, "ZAVO Driver opened.") == 0;
    if (message[0] != 0 && !stock) text += std::string(": ") + message;
    return fail(ZAVO_E_REFUSED, text);
}

int32_t ZavoClient::checkWanted(const std::vector<int32_t>& inputs,
                                const std::vector<int32_t>& outputs) {
    const RegionHeader& h = region->header;
    if (sharedLoad(h.driverLoaded) == 0) return ZAVO_OK;
    struct Side {
        const std::vector<int32_t>& wanted;
        int32_t count;
        const char* kind;
    };
    for (const Side& side : {Side{inputs, sharedLoad(h.inputChannelCount), "input"},
                             Side{outputs, sharedLoad(h.outputChannelCount), "output"}}) {
        const int32_t count = std::clamp(side.count, int32_t{0}, int32_t{kMaxChannels});
        for (int32_t c : side.wanted)
            if (c >= count)
                return fail(ZAVO_E_INVALID,
                            std::string(side.kind) + " channel " + std::to_string(c) +
                                " does not exist: the driver has " + std::to_string(count) + " " +
                                side.kind + " channels" +
                                (count > 0 ? " (0 to " + std::to_string(count - 1) + ")" : ""));
    }
    return ZAVO_OK;
}

int32_t ZavoClient::post(int32_t command, int32_t* result) {
    return withSlot([&](ClientSlot&) { return postChecked(command, result); });
}

void ZavoClient::rebuildChannelMap() {
    for (int half = 0; half < 2; ++half) {
        inputPointers[half].clear();
        outputPointers[half].clear();
        for (int32_t c : wantedInputs)
            inputPointers[half].push_back(inputSamplesOf(*region, half, c));
        for (int32_t c : wantedOutputs)
            outputPointers[half].push_back(outputSamplesOf(*slot, half, c));
    }
}

int32_t ZavoClient::setChannels(const int32_t* inputs, int32_t inputCount, const int32_t* outputs,
                                int32_t outputCount) {
    // The audio thread holds the channel lock while it runs the process callback.
    if (onAudioThread())
        return fail(ZAVO_E_INVALID,
                    "zavo_client_set_channels was called from the process callback; call it "
                    "from another thread");
    if (inputCount < 0 || outputCount < 0 || (inputCount > 0 && inputs == nullptr) ||
        (outputCount > 0 && outputs == nullptr))
        return fail(ZAVO_E_INVALID, "invalid channel list");
    for (int32_t i = 0; i < inputCount; ++i)
        if (inputs[i] < 0 || inputs[i] >= kMaxChannels)
            return fail(ZAVO_E_INVALID, "input channel out of range");
    for (int32_t i = 0; i < outputCount; ++i)
        if (outputs[i] < 0 || outputs[i] >= kMaxChannels)
            return fail(ZAVO_E_INVALID, "output channel out of range");
    int32_t result = 0;
    const int32_t status = withSlot([&](ClientSlot&) {
        std::vector<int32_t> in(inputs, inputs + inputCount);
        std::vector<int32_t> out(outputs, outputs + outputCount);
        // A channel the driver lacks would be wanted in vain: its output never played.
        if (const int32_t checked = checkWanted(in, out); checked != ZAVO_OK) return checked;
        {
            std::lock_guard<std::mutex> lock(channelMutex);
            wantedInputs = std::move(in);
            wantedOutputs = std::move(out);
        }
        adoptChannels();
        const int32_t posted = postChecked(kCommandCreateBuffers, &result);
        if (posted == ZAVO_OK && result != 1) return refused(kCommandCreateBuffers);
        return posted;
    });
    return status;
}

int32_t ZavoClient::start() {
    int32_t result = 0;
    hostStarted.store(true, std::memory_order_release);
    const int32_t status = withSlot([&](ClientSlot&) {
        // The driver may have changed since the channels were set (a reset, another server).
        if (const int32_t checked = checkWanted(wantedInputs, wantedOutputs); checked != ZAVO_OK)
            return checked;
        const int32_t posted = postChecked(kCommandStart, &result);
        if (posted == ZAVO_OK && result != 1) return refused(kCommandStart);
        return posted;
    });
    if (status != ZAVO_OK) hostStarted = false;
    return status;
}

void ZavoClient::startProcessThread() {
    processRun = true;
    processThread = std::thread([this] { processLoop(); });
}

void ZavoClient::stopProcessThread() {
    processRun = false;
    if (processThread.joinable()) processThread.join();
}

void ZavoClient::stopThreads() {
    threadsRun = false;
    if (notificationThread.joinable()) notificationThread.join();
    stopProcessThread();
}

void ZavoClient::processLoop() {
    ownThreadClient = this;
    ownThreadKind = OwnThread::Audio;
    setCurrentThreadPriority(kPriorityTimeCritical);
    while (processRun) {
        if (!Signal::signalAndWait(processRequest, 100)) continue;
        const int half = sharedLoad(region->header.bufferIndex) & 1;
        const int32_t frames =
            std::clamp(sharedLoad(region->header.bufferSize), int32_t{0}, int32_t{kMaxFrames});
        std::unique_lock<std::mutex> lock(channelMutex, std::try_to_lock);
        if (lock.owns_lock()) {
            for (float* out : outputPointers[half]) std::fill_n(out, frames, 0.0f);
            const auto cb = processCallback;
            if (hostStarted.load(std::memory_order_acquire) && cb.fn != nullptr)
                cb.fn(cb.user, inputPointers[half].data(),
                      static_cast<int32_t>(inputPointers[half].size()), outputPointers[half].data(),
                      static_cast<int32_t>(outputPointers[half].size()), frames);
        }
        sharedStore(slot->outputReady, 1);
        processReplySignal.signal();
    }
}

void ZavoClient::notificationLoop() {
    ownThreadClient = this;
    ownThreadKind = OwnThread::Notification;
    auto nextKeepAlive = Clock::now();
    auto nextServerCheck = Clock::now() + kServerCheckInterval;
    while (threadsRun) {
        if (serverLost) {
            awaitServer();
            nextKeepAlive = Clock::now();
            nextServerCheck = Clock::now() + kServerCheckInterval;
            continue;
        }
        if (Clock::now() >= nextKeepAlive) {
            sharedStore(slot->keepAlive, 0);
            nextKeepAlive = Clock::now() + std::chrono::seconds(1);
        }
        if (Clock::now() >= nextServerCheck) {
            nextServerCheck = Clock::now() + kServerCheckInterval;
            if (serverHasGone()) {
                loseServer();
                continue;
            }
        }
        if (!Signal::signalAndWait(serverRequest, 100)) continue;
        const int32_t code = sharedLoad(slot->notification);
        int32_t answer = 0;
        if (code == kNotificationSampleRateChanged) {
            const auto cb = callback(rateCallback);
            if (cb.fn != nullptr) cb.fn(cb.user, sharedLoad(region->header.sampleRate));
            answer = 1;
        } else if (code == kNotificationDriverMessage) {
            const int32_t selector = sharedLoad(slot->messageSelector);
            if (selector == kMessageResetRequest) {
                // The server does not wait for an answer to a reset; a reply event set now
                // would be taken for the answer to its next notification.
                reattachAfterReset();
                continue;
            }
            const auto cb = callback(messageCallback);
            if (cb.fn != nullptr) answer = cb.fn(cb.user, selector);
        }
        sharedStore(slot->notificationReply, answer);
        Signal::signal(serverRequestReply);
    }
}

int32_t ZavoClient::resumeStreaming() {
    int32_t result = 0;
    if (!wantedInputs.empty() || !wantedOutputs.empty()) {
        // The driver opened anew may lack channels the host wants.
        if (const int32_t checked = checkWanted(wantedInputs, wantedOutputs); checked != ZAVO_OK)
            return checked;
        if (const int32_t posted = postChecked(kCommandCreateBuffers, &result); posted != ZAVO_OK)
            return posted;
        if (result != 1) return refused(kCommandCreateBuffers);
    }
    if (hostStarted) {
        if (const int32_t posted = postChecked(kCommandStart, &result); posted != ZAVO_OK)
            return posted;
        if (result != 1) return refused(kCommandStart);
    }
    return ZAVO_OK;
}

void ZavoClient::reattachAfterReset() {
    int32_t status;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        if (!attached || serverLost) return;  // detached meanwhile
        int32_t result = 0;
        status = postChecked(kCommandAttach, &result);
        if (status == ZAVO_OK && result != 1) status = refused(kCommandAttach);
        if (status == ZAVO_OK) {
            status = resumeStreaming();
            // The driver lacks a wanted channel: the slot, still marked started from before
            // the reset, must not play the rest. The host's wish to run stays, so a later
            // reset that brings the channel back starts it again.
            if (status == ZAVO_E_INVALID) postLocked(kCommandStop, &result);
        }
    }
    if (status != ZAVO_OK) {
        std::lock_guard<std::mutex> lock(errorMutex);
        lastError = "re-attaching after a driver reset failed: " + lastError;
    }
    const auto cb = callback(resetCallback);
    if (cb.fn != nullptr) cb.fn(cb.user, status);
}

bool ZavoClient::serverHasGone() {
    // The server's mark on the region goes with its process; a slot found free without a
    // reset in progress was dropped by the liveness rule or zeroed by a new server.
    return !memory->isServed() ||
           (sharedLoad(slot->inUse) == 0 && sharedLoad(slot->resetPending) == 0);
}

void ZavoClient::loseServer() {
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        // A detach in between frees the slot itself.
        if (!attached || !serverHasGone()) return;
        serverLost = true;
        // Nothing of the slot is used any more: a new server may give it to someone else.
        releaseSlot();
        reattachDelayMs = 0;
    }
    reportServer(ZAVO_SERVER_LOST);
}

void ZavoClient::awaitServer() {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(100, reattachDelayMs)));
    if (!threadsRun || !isSharedMemoryServed(kSharedRegionName)) return;
    int32_t status;
    {
        std::lock_guard<std::mutex> lock(commandMutex);
        if (!attached || !serverLost) return;
        status = connect(serverStartTimeoutMs);
        if (status == ZAVO_OK) status = resumeStreaming();
        if (status == ZAVO_OK) {
            serverLost = false;
        } else {
            if (slot != nullptr) {
                // Attached but not streaming as before: leave the slot to others.
                int32_t result = 0;
                postLocked(kCommandDetach, &result);
                releaseSlot();
            }
            // A server that refuses is asked again later, less and less often.
            reattachDelayMs = std::min(std::max(1000, reattachDelayMs * 2), 30000);
        }
    }
    reportServer(status == ZAVO_OK ? ZAVO_SERVER_REATTACHED : ZAVO_SERVER_REATTACH_FAILED);
}

// The C interface.

extern "C" {

void zavo_client_default_options(ZavoClientOptions* options) {
    if (options == nullptr) return;
    *options = ZavoClientOptions{};
    options->startServer = 1;
}

ZavoClient* zavo_client_create(const ZavoClientOptions* options) {
    ZavoClientOptions defaults;
    zavo_client_default_options(&defaults);
    return new (std::nothrow) ZavoClient(options != nullptr ? *options : defaults);
}

void zavo_client_destroy(ZavoClient* client) {
    if (client == nullptr) return;
    // Freed under its own running thread, the client would pull the ground from under it.
    if (client->onOwnThread()) {
        client->fail(ZAVO_E_INVALID,
                     "zavo_client_destroy was called from a callback of the same client; the "
                     "client was not destroyed: destroy it from another thread");
        return;
    }
    delete client;
}

const char* zavo_client_last_error(const ZavoClient* client) {
    if (client == nullptr) return "no client";
    auto* c = const_cast<ZavoClient*>(client);
    std::lock_guard<std::mutex> lock(c->errorMutex);
    c->errorCopy = c->lastError;
    return c->errorCopy.c_str();
}

void zavo_client_set_process_callback(ZavoClient* client, ZavoProcessCallback cb, void* user) {
    if (client == nullptr) return;
    // From within the process callback the audio thread holds the channel lock already.
    if (client->onAudioThread()) {
        client->processCallback = {cb, user};
        return;
    }
    std::lock_guard<std::mutex> lock(client->channelMutex);
    client->processCallback = {cb, user};
}

void zavo_client_set_rate_callback(ZavoClient* client, ZavoRateCallback cb, void* user) {
    if (client != nullptr) client->setCallback(client->rateCallback, cb, user);
}

void zavo_client_set_message_callback(ZavoClient* client, ZavoMessageCallback cb, void* user) {
    if (client != nullptr) client->setCallback(client->messageCallback, cb, user);
}

void zavo_client_set_reset_callback(ZavoClient* client, ZavoResetCallback cb, void* user) {
    if (client != nullptr) client->setCallback(client->resetCallback, cb, user);
}

void zavo_client_set_server_callback(ZavoClient* client, ZavoServerCallback cb, void* user) {
    if (client != nullptr) client->setCallback(client->serverCallback, cb, user);
}

int32_t zavo_client_attach(ZavoClient* client) {
    return client != nullptr ? client->attach() : ZAVO_E_INVALID;
}

int32_t zavo_client_detach(ZavoClient* client) {
    return client != nullptr ? client->detach() : ZAVO_E_INVALID;
}

int32_t zavo_client_is_attached(const ZavoClient* client) {
    return client != nullptr && client->attached ? 1 : 0;
}

int32_t zavo_client_slot(const ZavoClient* client) {
    return client != nullptr && client->attached ? client->slotIndex.load() : -1;
}

int32_t zavo_client_driver_facts(ZavoClient* client, ZavoDriverFacts* facts) {
    if (client == nullptr) return ZAVO_E_INVALID;
    if (facts == nullptr) return client->fail(ZAVO_E_INVALID, "no place for the driver facts");
    std::lock_guard<std::mutex> lock(client->regionMutex);
    if (client->region == nullptr)
        return client->fail(ZAVO_E_INVALID, "the driver facts are known once the client attached");
    const RegionHeader& h = client->region->header;
    *facts = ZavoDriverFacts{};
    facts->sampleRate = sharedLoad(h.sampleRate);
    facts->inputChannels = sharedLoad(h.inputChannelCount);
    facts->outputChannels = sharedLoad(h.outputChannelCount);
    facts->bufferSize = sharedLoad(h.bufferSize);
    facts->inputLatency = sharedLoad(h.inputLatency);
    facts->outputLatency = sharedLoad(h.outputLatency);
    facts->outputReadySupported = sharedLoad(h.outputReadySupported);
    facts->clockSourceCount = sharedLoad(h.clockSourceCount);
    facts->driverRunning = sharedLoad(h.driverRunning);
    std::memcpy(facts->driverName, h.driverName, sizeof facts->driverName);
    facts->driverName[127] = 0;
    std::memcpy(facts->driverMessage, h.driverMessage, sizeof facts->driverMessage);
    facts->driverMessage[127] = 0;
    return ZAVO_OK;
}

int32_t zavo_client_channel_facts(ZavoClient* client, int32_t isInput, int32_t channel,
                                  ZavoChannelFacts* facts) {
    if (client == nullptr) return ZAVO_E_INVALID;
    if (facts == nullptr) return client->fail(ZAVO_E_INVALID, "no place for the channel facts");
    if (channel < 0 || channel >= kMaxChannels)
        return client->fail(ZAVO_E_INVALID, "channel " + std::to_string(channel) +
                                                " is out of range (0 to 127)");
    std::lock_guard<std::mutex> lock(client->regionMutex);
    if (client->region == nullptr)
        return client->fail(ZAVO_E_INVALID,
                            "the channel facts are known once the client attached");
    const ChannelInfoRecord& r = isInput ? client->region->header.inputChannels[channel]
                                         : client->region->header.outputChannels[channel];
    facts->channel = r.channel;
    facts->isInput = r.isInput;
    facts->isActive = r.isActive;
    facts->sampleType = r.sampleType;
    std::memcpy(facts->name, r.name, sizeof facts->name);
    facts->name[31] = 0;
    return ZAVO_OK;
}

int32_t zavo_client_set_channels(ZavoClient* client, const int32_t* inputs, int32_t inputCount,
                                 const int32_t* outputs, int32_t outputCount) {
    if (client == nullptr) return ZAVO_E_INVALID;
    return client->setChannels(inputs, inputCount, outputs, outputCount);
}

int32_t zavo_client_start(ZavoClient* client) {
    return client != nullptr ? client->start() : ZAVO_E_INVALID;
}

int32_t zavo_client_stop(ZavoClient* client) {
    if (client == nullptr) return ZAVO_E_INVALID;
    client->hostStarted = false;
    return client->post(kCommandStop, nullptr);
}

static int32_t postRate(ZavoClient* client, int32_t command, double rate) {
    if (client == nullptr) return ZAVO_E_INVALID;
    return client->withSlot([&](ClientSlot& s) {
        sharedStore(s.requestedRate, rate);
        int32_t result = 0;
        const int32_t posted = client->postChecked(command, &result);
        if (posted == ZAVO_OK && result != 1) {
            char hz[32];
            std::snprintf(hz, sizeof hz, "%g Hz", rate);
            return client->refused(command, hz);
        }
        return posted;
    });
}

int32_t zavo_client_can_sample_rate(ZavoClient* client, double rate) {
    return postRate(client, kCommandCanSampleRate, rate);
}

int32_t zavo_client_set_sample_rate(ZavoClient* client, double rate) {
    return postRate(client, kCommandSetSampleRate, rate);
}

int32_t zavo_client_set_clock_source(ZavoClient* client, int32_t index) {
    if (client == nullptr) return ZAVO_E_INVALID;
    return client->withSlot([&](ClientSlot& s) {
        sharedStore(s.clockSourceIndex, index);
        int32_t result = 0;
        const int32_t posted = client->postChecked(kCommandSetClockSource, &result);
        if (posted == ZAVO_OK && result != 1)
            return client->refused(kCommandSetClockSource, "source " + std::to_string(index));
        return posted;
    });
}

int32_t zavo_client_future(ZavoClient* client, int32_t selector, void* block, int32_t blockSize,
                           int32_t* answer) {
    if (client == nullptr) return ZAVO_E_INVALID;
    if (blockSize < 0 || (blockSize > 0 && block == nullptr))
        return client->fail(ZAVO_E_INVALID, "invalid parameter block (none, or a negative size)");
    const int32_t capacity = futureBlockCapacity(selector);
    if (blockSize > capacity) return client->fail(ZAVO_E_INVALID, "parameter block too large");
    int32_t result = 0;
    const int32_t status = client->withSlot([&](ClientSlot& s) {
        uint8_t* area = futureBlockOf(s, selector);
        if (blockSize > 0) std::memcpy(area, block, static_cast<size_t>(blockSize));
        sharedStore(s.futureSelector, selector);
        const int32_t posted = client->postChecked(kCommandFuture, &result);
        if (posted == ZAVO_OK && blockSize > 0)
            std::memcpy(block, area, static_cast<size_t>(blockSize));
        return posted;
    });
    if (status != ZAVO_OK) return status;
    if (answer != nullptr) *answer = result;
    return ZAVO_OK;
}

int32_t zavo_client_post_command(ZavoClient* client, int32_t command, int32_t* result) {
    if (client == nullptr) return ZAVO_E_INVALID;
    return client->post(command, result);
}

}  // extern "C"
