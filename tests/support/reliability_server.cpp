// A headless server process for the fault and soak runs: takes the instance lock, runs one
// ZavoServer and prints every log line on standard output as "<ms> <line>", where <ms> is
// CLOCK_MONOTONIC in milliseconds (the clock of every process on the machine). It ends on
// "quit" or at the end of its input, or with --exit-when-closed once the driver is closed.
// With --trace it also reports every cycle that began while replies of the one before were
// still missing: "incomplete cycle: slots <mask in hex>". With --hold-lock it only takes the
// instance lock and serves nothing: a server as clients find it in the moment it ends.
//
//   reliability_server [--exit-when-closed] [--trace] [--hold-lock] [DRIVER NAME]

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/instance_lock.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"

namespace {

std::mutex outputMutex;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

void say(const char* text) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stdout, "%lld %s\n", static_cast<long long>(nowMs()), text);
    std::fflush(stdout);
}

bool printLine(const char* text, void*) {
    say(text);
    return true;
}

// Cycles found incomplete, handed from the driver's thread to the printing thread without a
// lock: one writer, one reader.
struct Incomplete {
    int64_t at;
    uint32_t slots;
};
constexpr size_t kTraceSize = 4096;
Incomplete traced[kTraceSize];
std::atomic<size_t> tracedCount{0};
zavo::DriverCallbacks untraced;
zavo::ZavoServer* server = nullptr;

void noteIncomplete() {
    const uint32_t missing = server->cycle().awaitedSlots();
    if (missing == 0 || server->cycle().outstandingReplies() <= 0) return;
    const size_t n = tracedCount.load(std::memory_order_relaxed);
    traced[n % kTraceSize] = {nowMs(), missing};
    tracedCount.store(n + 1, std::memory_order_release);
}

zavo::TimeInfoRecord* tracedSwitchTimeInfo(zavo::TimeInfoRecord* time, int32_t index,
                                           int32_t flag) {
    noteIncomplete();
    return untraced.onBufferSwitchTimeInfo(time, index, flag);
}

void tracedSwitch(int32_t index, int32_t flag) {
    noteIncomplete();
    untraced.onBufferSwitch(index, flag);
}

}  // namespace

int main(int argc, char** argv) {
    bool exitWhenClosed = false;
    bool trace = false;
    bool holdLock = false;
    std::string driver = "ZAVO Simulator";
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--exit-when-closed") == 0)
            exitWhenClosed = true;
        else if (std::strcmp(argv[i], "--trace") == 0)
            trace = true;
        else if (std::strcmp(argv[i], "--hold-lock") == 0)
            holdLock = true;
        else
            driver = argv[i];
    }
    zavo::DriverCallbacks entryPoints = zavo::hostEntryPoints();
    if (trace) {
        untraced = entryPoints;
        entryPoints.onBufferSwitchTimeInfo = tracedSwitchTimeInfo;
        entryPoints.onBufferSwitch = tracedSwitch;
    }
    if (zavo::acquireInstanceLock(zavo::kInstanceLockName) != zavo::InstanceLockResult::Acquired) {
        say("instance lock taken");
        return 3;
    }
    if (holdLock) {
        say("ready");
        char chunk[256];
        while (::read(STDIN_FILENO, chunk, sizeof chunk) > 0) {
        }
        return 0;
    }
    zavo::setLogHandler(printLine, nullptr);
    server = new zavo::ZavoServer(driver.c_str(), 0, zavo::KeeperMode::Off, entryPoints);
    say("ready");

    std::string input;
    size_t printed = 0;
    for (;;) {
        const size_t count = tracedCount.load(std::memory_order_acquire);
        for (; printed < count; ++printed) {
            const Incomplete& cycle = traced[printed % kTraceSize];
            std::lock_guard<std::mutex> lock(outputMutex);
            std::fprintf(stdout, "%lld incomplete cycle: slots %x\n",
                         static_cast<long long>(cycle.at), cycle.slots);
            std::fflush(stdout);
        }
        if (exitWhenClosed && server->driver().closed()) break;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char chunk[256];
        const ssize_t got = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (got <= 0) break;
        input.append(chunk, static_cast<size_t>(got));
        if (input.find("quit") != std::string::npos) break;
    }
    delete server;
    zavo::setLogHandler(nullptr, nullptr);
    say("ended");
    return 0;
}
