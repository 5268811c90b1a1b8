#include "server/zavo_server.h"

#include <cstring>

#include "drivers/call_layer.h"
#include "platform/log.h"
#include "platform/thread_priority.h"
#include "server/process_reply_thread.h"
#include "server/protocol.h"

namespace zavo {

std::atomic<ZavoServer*> currentServer{nullptr};

ZavoServer::ZavoServer(const char* name, uint32_t handle) : systemHandle(handle) {
    if (name != nullptr) {
        std::strncpy(driverName, name, 254);
        driverName[255] = 0;
    }
    currentServer.store(this);

    requestSignal.create(kRequestEventName);
    processReplySignal.create(kProcessReplyEventName);
    processReplyThread = new ProcessReplyThread(this, &processReplySignal);

    if (region() != nullptr) {
        zero();
        start(kPriorityAboveNormal);
    } else {
        logMessage("*** ERROR: ZAVO Server could not aquire shared memory!");
    }
    // The entry-point table is static (driverCallbacks); nothing to fill at run time.
}

ZavoServer::~ZavoServer() {
    if (driverRunning) {
        quiesceCycle();
        ZAVOStop();
    }
    // The reply thread is stopped here but freed only once the request loop, which may be
    // opening or closing the driver right now, has ended.
    if (processReplyThread != nullptr) processReplyThread->stop();
    stop();
    delete processReplyThread;
    processReplyThread = nullptr;
    // A command served between the first stop and the loop's end may have started it again.
    if (driverRunning) {
        quiesceCycle();
        ZAVOStop();
    }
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
    setCurrentThreadPriority(kPriorityAboveNormal);
    while (running) {
        const bool requested = requestSignal.signalAndWait(1000, &stopSignal, 1);
        if (!running) break;
        if (resetRequested) {
            logMessage("Driver requested Reset");
            handleDriverReset();
            continue;
        }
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
