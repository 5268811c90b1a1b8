#include "server/zavo_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/log.h"
#include "platform/object_identity.h"
#include "platform/object_names.h"
#include "platform/signal_failures.h"
#include "platform/thread_priority.h"
#include "protocol/client_name.h"
#include "protocol/protocol.h"

namespace zavo {

namespace {

SharedRegion* mapRegion(SharedMemory& memory) {
    return static_cast<SharedRegion*>(memory.map(kSharedRegionName, kSharedRegionSize));
}

// The second line of a refused object: what lies under its name, and whose it is.
void logObjectProblem(const std::string& problem) {
    if (problem.empty()) return;
    logMessage(("*** ERROR: " + problem).c_str());
}

}  // namespace

ZavoServer::ZavoServer(const char* name, uint32_t handle, KeeperMode keeper,
                       const DriverCallbacks& entryPoints)
    : region_(mapRegion(memory_)),
      exchange_(memory_, region_, driver_, cycle_, loop_.running),
      cycle_(region_, processReplySignal_, exchange_, run_),
      driver_(name, handle, region_, cycle_, exchange_, entryPoints) {
    // Before the request loop can start the driver.
    run_.setKeeperMode(keeper);
    for (Signal* signal : {&requestSignal_, &processReplySignal_}) {
        const char* eventName =
            signal == &requestSignal_ ? kRequestEventName : kProcessReplyEventName;
        if (signal->create(eventName)) continue;
        char line[255];
        std::snprintf(line, sizeof line,
                      "*** ERROR: ZAVO Server could not create its event \"%s\"!", eventName);
        logMessage(line);
        logObjectProblem(unusableEventProblem(eventName));
    }
    ServedObjects served;
    served.requestEvent = eventObjectId(kRequestEventName);
    served.processReplyEvent = eventObjectId(kProcessReplyEventName);

    if (region_ != nullptr) {
        if (stats_.create(kCycleStatsName, kCycleStatsSize)) {
            publishCycleStats(std::chrono::steady_clock::now());
        } else {
            logMessage("*** ERROR: ZAVO Server could not create its cycle statistics.");
            logObjectProblem(unusableSectionProblem(kCycleStatsName));
        }
        memory_.zero();
        publishChosenDriver();
        // Marked once zeroed: a client that finds the mark may claim a slot right away.
        memory_.markServed();
        served.region = memory_.objectId();
        exchange_.setServedObjects(served);
        exchange_.setRequestLoopWake(&loop_.stopSignal);
        loop_.start(kPriorityAboveNormal);
        exchange_.startWatching();
    } else {
        exchange_.setServedObjects(served);
        logMessage("*** ERROR: ZAVO Server could not aquire shared memory!");
        std::string problem = unusableSectionProblem(kSharedRegionName);
        if (problem.empty())
            problem = "the shared memory object \"" + std::string(kSharedRegionName) +
                      "\" cannot be made or mapped with " + std::to_string(kSharedRegionSize) +
                      " bytes";
        logObjectProblem(problem);
    }
}

ZavoServer::~ZavoServer() {
    exchange_.stopWatching();
    // The request loop calls the driver (commands, a client dropped, the driver closed): it
    // ends before this thread touches the driver, which is never called from two threads at
    // once. Its own waits are bounded and watch `running`; a driver call that does not
    // return holds the teardown rather than anything being freed under it.
    loop_.stop();
    driver_.shutDown();
    // What a repetition held back from the log came to, before the program's log goes.
    flushLogRepeats(true);
    // The Signals and the mapping go with the members.
}

void ZavoServer::run() {
    using Clock = std::chrono::steady_clock;
    using std::chrono::milliseconds;
    setCurrentThreadPriority(kPriorityAboveNormal);
    // The loop sleeps until a client sets the request event, another thread wakes it (a
    // client found dead, a notification owed, a reset asked for: `loop_.stopSignal`), or a
    // look is due: the slot pass 1000 ms after the last, the statistics and the late clients
    // while the cycle streams, the notifications while their answers are awaited. A slot pass
    // still follows each request, or 1000 ms without one.
    auto passDue = Clock::now() + milliseconds(1000);
    bool closedForGood = true;
    while (loop_.running) {
        noteClosedForGood(closedForGood);
        auto wakeAt = passDue;
        const auto before = Clock::now();
        if (cycle_.streaming()) wakeAt = std::min(wakeAt, before + milliseconds(kStatsIntervalMs));
        if (exchange_.notificationsPending())
            wakeAt = std::min(wakeAt, before + milliseconds(kSlotLockCheckMs));
        const WaitResult woke = requestSignal_.signalAndWait(wakeAt, &loop_.stopSignal, 1);
        const bool requested = woke == WaitResult::Signalled;
        if (!loop_.running) break;
        exchange_.dropLostClients();
        exchange_.serveNotifications();
        exchange_.reportLateClients();
        publishCycleStats(Clock::now());
        exchange_.checkSharedNames();
        // The cycle's threads only count their failed sets and waits; they are written here.
        flushSignalFailures();
        // A repetition held back from the log (a client repeating a mistake) is counted.
        flushLogRepeats();
        if (driver_.takeResetRequest()) {
            logMessage("Driver requested Reset");
            exchange_.handleDriverReset();
            passDue = Clock::now() + milliseconds(1000);
            continue;
        }
        auto now = Clock::now();
        if (woke == WaitResult::Failed) {
            // A wait that fails at once (an event that could not be made, or whose word a
            // foreign hand spoilt) counts as the time-out, in time too: no spinning.
            const auto rest = std::chrono::duration_cast<milliseconds>(passDue - now).count();
            if (rest > 0) loop_.stopSignal.signalAndWait(static_cast<int32_t>(rest));
            if (!loop_.running) break;
            now = Clock::now();
        }
        if (!requested && now < passDue) continue;
        passDue = now + milliseconds(1000);
        if (driver_.publishPendingRateChange())
            exchange_.notifyClients(kNotificationSampleRateChanged);
        exchange_.lookAtSlotLocks();
        exchange_.scanSlots(requested ? 0 : 1000);
    }
}

void ZavoServer::noteClosedForGood(bool& closedBefore) {
    const bool closed = driverClosedForGood();
    if (closedBefore && !closed) ++servedSpells_;
    closedBefore = closed;
    if (closed && closedForGoodWake_.load() != nullptr)
        if (void (*wake)() = closedForGoodWake_.exchange(nullptr)) wake();
}

void ZavoServer::publishCycleStats(std::chrono::steady_clock::time_point now) {
    if (!stats_.isOpen() || now < nextStatsAt_) return;
    nextStatsAt_ = now + std::chrono::milliseconds(kStatsIntervalMs);
    CycleStats value{};
    value.magic = kCycleStatsMagic;
    value.version = kCycleStatsVersion;
    value.size = sizeof(CycleStats);
    cycle_.accounting().snapshot(value);
    if (cycle_.streaming()) {
        value.periodNs = cycle_.periodNs();
        value.deadlineNs = cycle_.deadlineNs();
    }
    value.updatedNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    // A failed write (another process's doing) is tried again at the next publication.
    writeCycleStats(stats_, value, statsSequence_);
}

bool ZavoServer::setDriverName(const char* name) {
    if (!driver_.setDriverName(name)) return false;
    if (!driver_.loaded()) publishChosenDriver();
    return true;
}

void ZavoServer::publishChosenDriver() {
    if (region_ == nullptr) return;
    const std::string name = driver_.driverName();
    char* field = region_->header.driverName;
    const size_t length = std::min(name.size(), sizeof region_->header.driverName - 1);
    std::memcpy(field, name.data(), length);
    std::memset(field + length, 0, sizeof region_->header.driverName - length);
}

int32_t ZavoServer::attachedClientCount() {
    return region_ != nullptr ? countSlotsInUse(*region_) : 0;
}

std::vector<ClientSummary> ZavoServer::clientSummaries() {
    std::vector<ClientSummary> clients;
    if (region_ == nullptr || !driver_.loaded()) return clients;
    for (const ClientSlot& slot : region_->slots) {
        if (sharedLoad(slot.inUse) == 0) continue;
        ClientSummary summary;
        summary.name = slotClientName(slot);
        summary.started = sharedLoad(slot.started, std::memory_order_relaxed) != 0;
        clients.push_back(std::move(summary));
    }
    return clients;
}

bool ZavoServer::driverClosedForGood() const {
    // `closed` is read on both sides of the other tests: a reset marks its clients awaited
    // before it closes the driver, and an Attach opens the driver before its slot stops
    // being awaited, so either change between the reads shows as an open driver. A claim
    // counts too: its client's Attach is on its way.
    return driver_.closed() && !exchange_.awaitsReattach() && !anySlotInUse() && driver_.closed();
}

bool ZavoServer::mayEnd() const {
    return (!driver_.loaded() || driver_.closed()) && !exchange_.awaitsReattach() &&
           !anySlotInUse();
}

bool ZavoServer::anySlotInUse() const {
    return region_ != nullptr && countSlotsInUse(*region_) != 0;
}

ZavoServer::RequestLoopPause::RequestLoopPause(ZavoServer& server) : server_(server) {
    server_.loop_.stop();
}

ZavoServer::RequestLoopPause::~RequestLoopPause() {
    if (server_.region_ != nullptr) server_.loop_.start(kPriorityAboveNormal);
}

}  // namespace zavo
