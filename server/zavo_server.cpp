#include "server/zavo_server.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "drivers/call_layer.h"
#include "platform/log.h"
#include "platform/signal_failures.h"
#include "platform/thread_priority.h"
#include "server/process_reply_thread.h"
#include "protocol/protocol.h"
#include "server/slot_watcher.h"

namespace zavo {

std::atomic<ZavoServer*> currentServer{nullptr};

ZavoServer::ZavoServer(const char* name, uint32_t handle)
    : WorkerThread(StopWait::UntilEnded), systemHandle(handle) {
    if (name != nullptr) {
        std::strncpy(driverName, name, 254);
        driverName[255] = 0;
    }
    currentServer.store(this);

    for (Signal* signal : {&requestSignal, &processReplySignal}) {
        const char* eventName =
            signal == &requestSignal ? kRequestEventName : kProcessReplyEventName;
        if (signal->create(eventName)) continue;
        char line[255];
        std::snprintf(line, sizeof line,
                      "*** ERROR: ZAVO Server could not create its event \"%s\"!", eventName);
        logMessage(line);
    }
    requestEventId_ = eventObjectId(kRequestEventName);
    processReplyEventId_ = eventObjectId(kProcessReplyEventName);
    processReplyThread = new ProcessReplyThread(this, &processReplySignal);
    slotWatcher_ = new SlotWatcher(this);

    if (region() != nullptr) {
        zero();
        // Marked once zeroed: a client that finds the mark may claim a slot right away.
        markServed();
        regionId_ = objectId();
        start(kPriorityAboveNormal);
        slotWatcher_->start(kPriorityAboveNormal);
    } else {
        logMessage("*** ERROR: ZAVO Server could not aquire shared memory!");
    }
    // The entry-point table is static (driverCallbacks); nothing to fill at run time.
}

ZavoServer::~ZavoServer() {
    delete slotWatcher_;  // stops it
    slotWatcher_ = nullptr;
    // The request loop calls the driver (commands, a client dropped, the driver closed): it
    // ends before this thread touches the driver, which is never called from two threads at
    // once. Its own waits are bounded and watch `running`; a driver call that does not
    // return holds the teardown rather than anything being freed under it.
    stop();
    if (driverRunning) {
        quiesceCycle();
        ZAVOStop();
    }
    // After the driver has stopped: no collection is under way any more.
    if (processReplyThread != nullptr) processReplyThread->stop();
    delete processReplyThread;
    processReplyThread = nullptr;
    currentServer.store(nullptr);
    if (buffersCreated) {
        ZAVODisposeBuffers();
        buffersCreated = false;
    }
    if (driverLoaded) {
        ZAVOExit();
        driverLoaded = false;
    }
    releaseFormatTables();
    // The Signals, the thread base and the mapping go with the members and bases.
}

void ZavoServer::run() {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    setCurrentThreadPriority(kPriorityAboveNormal);
    // The loop's 1000 ms wait is taken in short slices, so that a client found dead is
    // dropped at once. A slot pass still follows each request, or 1000 ms without one.
    auto passDue = Clock::now() + milliseconds(1000);
    while (running) {
        const auto left = std::chrono::duration_cast<milliseconds>(passDue - Clock::now()).count();
        const auto slice = static_cast<int32_t>(std::clamp<int64_t>(left, 0, kSlotLockCheckMs));
        const WaitResult woke = requestSignal.wait(slice, &stopSignal, 1);
        const bool requested = woke == WaitResult::Signalled;
        if (!running) break;
        dropLostClients();
        reportLateClients();
        expireResets();
        checkSharedNames();
        // The cycle's threads only count their failed sets and waits; they are written here.
        flushSignalFailures();
        if (resetRequested) {
            logMessage("Driver requested Reset");
            handleDriverReset();
            passDue = Clock::now() + milliseconds(1000);
            continue;
        }
        auto now = Clock::now();
        if (woke == WaitResult::Failed) {
            // A wait that fails at once (an event that could not be made, or whose word a
            // foreign hand spoilt) counts as the time-out, in time too: no spinning.
            const auto rest = std::chrono::duration_cast<milliseconds>(passDue - now).count();
            if (rest > 0) stopSignal.signalAndWait(static_cast<int32_t>(rest));
            if (!running) break;
            now = Clock::now();
        }
        if (!requested && now < passDue) continue;
        passDue = now + milliseconds(1000);
        if (sampleRatePending) {
            double rate = 48000.0;
            ZAVOGetSampleRate(&rate);
            sampleRatePending = false;
            if (SharedRegion* r = region()) {
                sharedStore(r->header.sampleRate, rate);
                notifyClients(kNotificationSampleRateChanged);
            }
        }
        scanSlots(requested ? 0 : 1000);
    }
}

int32_t ZavoServer::attachedClientCount() {
    SharedRegion* r = region();
    if (r == nullptr) return 0;
    int32_t count = 0;
    for (ClientSlot& slot : r->slots)
        if (sharedLoad(slot.inUse) != 0) ++count;
    return count;
}

void narrowClientName(const char16_t* name, char* out) {
    int n = 0;
    for (; n < 127; ++n) {
        const char16_t unit = sharedLoad(name[n], std::memory_order_relaxed);
        if (unit == 0) break;
        out[n] = static_cast<char>(unit & 0xFF);
    }
    out[n] = 0;
}

}  // namespace zavo
