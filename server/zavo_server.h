#pragma once
// The server: the shared region and the two global events, the buffer cycle, the driver host
// and the client exchange, and the request-loop thread that drives the exchange.
//
//   BufferCycle     (host/buffer_cycle.h)    the cycle word, accumulators, conversions
//   RunSupport      (host/run_support.h)     what a run keeps up beside the cycle
//   DriverHost      (host/driver_host.h)     the driver's life and its entry points
//   ClientExchange  (server/client_exchange.h) slots, events, commands, notifications
//
// Teardown runs in the order that keeps the driver from being called by two threads: the
// slot watcher and the request loop end first, then the driver is stopped and released.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/buffer_cycle.h"
#include "host/driver_host.h"
#include "platform/shared_memory.h"
#include "platform/shared_record.h"
#include "platform/signal.h"
#include "platform/worker_thread.h"
#include "protocol/cycle_stats.h"
#include "protocol/shared_region.h"
#include "server/client_exchange.h"

namespace zavo {

// What the window shows of one attached client.
struct ClientSummary {
    std::u16string name;
    bool started = false;
};

class ZavoServer {
public:
    // `name` may be null (no driver chosen); it is cut to 254 characters. `keeper`: the
    // processor keeper's setting (the programs take it from the user's). `entryPoints`: what
    // the driver gets to call the host with (a program may wrap the standard ones).
    ZavoServer(const char* name, uint32_t systemHandle, KeeperMode keeper = KeeperMode::Off,
               const DriverCallbacks& entryPoints = hostEntryPoints());
    ~ZavoServer();
    ZavoServer(const ZavoServer&) = delete;
    ZavoServer& operator=(const ZavoServer&) = delete;

    // The region, or null when it could not be mapped.
    SharedRegion* region() { return region_; }
    int32_t attachedClientCount();
    // Whether the request loop serves clients (not when the region could not be mapped).
    bool serving() const { return loop_.hasThread(); }

    DriverHost& driver() { return driver_; }
    BufferCycle& cycle() { return cycle_; }
    RunSupport& runSupport() { return run_; }
    ClientExchange& exchange() { return exchange_; }

    // For the window (GUI thread).
    // Refused (false) while a client holds a slot.
    bool setDriverName(const char* name);
    std::string driverName() const { return driver_.driverName(); }
    // The attached clients, in slot order.
    std::vector<ClientSummary> clientSummaries();
    // The driver was closed because the last client left, no client told to reset is
    // coming back and no slot is claimed: the program's end.
    bool driverClosedForGood() const;
    // Whether the program may end now without taking the driver or a slot from a client.
    bool mayEnd() const;
    // Has the request loop call `wake` once, as soon as it finds driverClosedForGood() true
    // (at its next look, a second at the latest), so that a program need not poll for its
    // end. Any thread; a later call replaces an earlier one not yet made.
    void wakeWhenClosedForGood(void (*wake)()) { closedForGoodWake_.store(wake); }
    // How often the request loop has found the server in use again after the driver was
    // closed for good: a program that slept through a client's visit tells it by this count.
    uint64_t servedSpells() const { return servedSpells_.load(); }

    // Holds the request loop for its scope (tests that drive the slot pass themselves).
    class RequestLoopPause {
    public:
        explicit RequestLoopPause(ZavoServer& server);
        ~RequestLoopPause();
        RequestLoopPause(const RequestLoopPause&) = delete;
        RequestLoopPause& operator=(const RequestLoopPause&) = delete;

    private:
        ZavoServer& server_;
    };
    [[nodiscard]] RequestLoopPause pauseRequestLoop() { return RequestLoopPause(*this); }

private:
    class RequestLoop final : public WorkerThread {
    public:
        explicit RequestLoop(ZavoServer& server)
            : WorkerThread(StopWait::UntilEnded), server_(server) {}
        ~RequestLoop() override { stop(); }
        void run() override { server_.run(); }

    private:
        ZavoServer& server_;
    };

    // The request loop: slot passes, dead clients, late clients, resets and names.
    void run();
    // Request loop, after each look: counts the server's spells in use, and makes the wake
    // asked for once the driver is closed for good. `closedBefore`: what the last look found.
    void noteClosedForGood(bool& closedBefore);
    // How often the statistics are written while the cycle streams; otherwise with each
    // slot pass, at least once a second.
    static constexpr int32_t kStatsIntervalMs = 100;
    bool anySlotInUse() const;
    // Request loop: the cycle's counts into the statistics object, about ten times a second.
    void publishCycleStats(std::chrono::steady_clock::time_point now);
    // While the driver is closed the header's name is the driver the next attach loads, so
    // that those who look (zavo-info) can say so.
    void publishChosenDriver();

    SharedMemory memory_;
    SharedRegion* const region_;
    // The cycle's counts for other processes (protocol/cycle_stats.h); not open when the
    // object could not be made. Written through the descriptor: a mapping would fault when
    // another process truncates the object.
    SharedRecordFile stats_;
    uint32_t statsSequence_ = 0;
    std::chrono::steady_clock::time_point nextStatsAt_{};
    std::atomic<void (*)()> closedForGoodWake_{nullptr};
    std::atomic<uint64_t> servedSpells_{0};
    Signal requestSignal_;
    Signal processReplySignal_;
    RequestLoop loop_{*this};
    // Made before the parts that hold it as their CycleClients and DriverListener; it only
    // keeps references to the other two until they exist.
    ClientExchange exchange_;
    RunSupport run_;
    BufferCycle cycle_;
    DriverHost driver_;
};

}  // namespace zavo
