#include "server/startup.h"

#include "platform/instance_lock.h"
#include "platform/realtime_check.h"
#include "platform/termination_signals.h"
#include "protocol/protocol.h"
#include "server/driver_choice.h"

namespace zavo {

StartedServer startServerProgram(const StartupSteps& steps) {
    StartedServer started;
    const auto say = [&](const std::string& text) { steps.write(steps.program + ": " + text); };
    const auto call = [](const std::function<void()>& step) {
        if (step) step();
    };

    // Held until the process ends. A second instance leaves before touching the settings or
    // the shared region. A lock that cannot be taken at all (another user put a file under
    // its name, say) ends the program too: running unguarded would let the next server zero
    // the region under this one's clients.
    std::string problem;
    switch (acquireInstanceLock(kInstanceLockName, &problem)) {
        case InstanceLockResult::Acquired:
            break;
        case InstanceLockResult::AlreadyHeld:
            started.outcome = StartedServer::Outcome::AlreadyRunning;
            return started;
        case InstanceLockResult::Failed:
            say("cannot take the single-instance lock: " + problem);
            return started;
    }
    call(steps.locked);

    // The processor keeper before the start-up line, which says which. For the person
    // starting the server, not for the window's log (whose first lines are fixed): whether
    // the audio threads can have real-time scheduling and locked memory, what to raise, and
    // where the keeper runs.
    const std::string settingsPath = settingsFilePath();
    const KeeperChoice keeper = chooseProcessorKeeper(settingsPath, steps.keeper);
    if (!keeper.problem.empty())
        say("ignoring the processor keeper setting in " + settingsPath + ": " + keeper.problem +
            "; using auto");
    steps.write(startupLine(keeper.mode));
    call(steps.afterStartupLine);

    // Before the server's threads exist: from here on a signal waits in the pipe until the
    // program looks, instead of ending the process in the middle of the start.
    started.terminationSignals = watchTerminationSignals(&problem);
    if (started.terminationSignals < 0) {
        if (steps.needsSignalPipe) {
            say(problem);
            return started;
        }
        say("SIGTERM and SIGINT will end the program at once: " + problem);
    }
    call(steps.beforeDriverChoice);

    const std::optional<std::string> driver = steps.chooseDriver();
    if (!driver) return started;
    started.server =
        std::make_unique<ZavoServer>(driver->empty() ? nullptr : driver->c_str(), 0, keeper.mode);
    started.outcome = StartedServer::Outcome::Started;
    return started;
}

}  // namespace zavo
