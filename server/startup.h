#pragma once
// The order in which both server programs come up, kept in one place: the single-instance
// lock, the processor keeper setting, the start-up line (real-time scheduling, memory locking,
// keeper), the signal pipe, the driver choice, the server. What differs between the programs
// (where their lines go, their own options, how they read the stored driver) comes in as
// steps of their own, each called at its place in that order.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/processor_keeper.h"
#include "server/zavo_server.h"

namespace zavo {

struct StartupSteps {
    // The program's name, put before every line it says of its own (not the start-up line).
    std::string program;
    // Writes one line for the person who started the program.
    std::function<void(const std::string&)> write;
    // The processor keeper given on the command line; else the stored setting, else auto.
    std::optional<KeeperMode> keeper;
    // Whether the program cannot run without SIGTERM and SIGINT arriving through the pipe;
    // otherwise they end the program at once, and it says so.
    bool needsSignalPipe = false;
    // The program's own steps, each optional: once the lock is held; after the start-up line;
    // once the signals are watched, before the driver is chosen.
    std::function<void()> locked, afterStartupLine, beforeDriverChoice;
    // The driver to serve (empty: none), or nothing to end the start.
    std::function<std::optional<std::string>()> chooseDriver;
};

struct StartedServer {
    enum class Outcome {
        Started,
        // Another server holds the lock; this program has touched nothing and said nothing.
        AlreadyRunning,
        // Said why.
        Failed,
    };
    Outcome outcome = Outcome::Failed;
    std::unique_ptr<ZavoServer> server;
    // The signal pipe (platform/termination_signals.h), or -1 without one.
    int terminationSignals = -1;
};

// Runs the steps in order. The instance lock stays held until the process ends.
StartedServer startServerProgram(const StartupSteps& steps);

}  // namespace zavo
