// zavo-serverd: the server without a window, for daily use, as a service and as the server a
// client starts on demand. It starts as the window program does (one instance per user, the
// stored settings, the start-up line) and logs every line on standard error with a time stamp
// (or into the log file a client named when it started the program). It ends a few seconds
// after the last client has left, unless told to keep serving, and in order on SIGTERM and
// SIGINT.

#include <poll.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/log_file.h"
#include "daemon/stderr_log.h"
#include "drivers/driver_list.h"
#include "platform/termination_signals.h"
#include "protocol/protocol.h"
#include "server/driver_choice.h"
#include "server/startup.h"
#include "server/zavo_server.h"

namespace {

constexpr int kExitOk = 0;
constexpr int kExitRuntime = 1;
constexpr int kExitUsage = 2;

// The entry that stands for the client library itself is never a driver to serve.
constexpr char kClientDriverName[] = "ZAVO Client";

void say(const std::string& text) { zavo::daemon::writeLogLine("zavo-serverd: " + text); }

std::vector<std::string> installedDriverNames() {
    std::vector<std::string> names;
    zavo::DriverList catalogue;
    for (int32_t i = 0; i < catalogue.count(); ++i) {
        char name[128] = {};
        catalogue.driverName(i, name, sizeof name);
        if (std::strcmp(name, kClientDriverName) != 0) names.emplace_back(name);
    }
    return names;
}

// The driver to serve: the one given, else the stored choice, else the window's default.
// Nothing when the given one is not installed: a mistyped name would leave a server that
// refuses every client.
std::optional<std::string> chooseDriver(const std::string& given) {
    if (!given.empty()) {
        const std::vector<std::string> names = installedDriverNames();
        if (std::find(names.begin(), names.end(), given) == names.end()) {
            std::string known;
            for (const std::string& name : names) known += (known.empty() ? "'" : ", '") + name + "'";
            say("no installed driver is named '" + given + "' (installed: " +
                (known.empty() ? std::string("none") : known) + ")");
            return std::nullopt;
        }
        say("using the driver '" + given + "' given on the command line (not stored)");
        return given;
    }
    const std::string path = zavo::settingsFilePath();
    std::string problem;
    if (auto stored = zavo::readStoredDriverName(path, problem)) {
        say("using the driver '" + *stored + "' stored in " + path);
        return *stored;
    }
    if (!problem.empty()) say("ignoring the settings file " + path + ": " + problem);
    const std::string chosen = zavo::defaultDriverName(installedDriverNames());
    if (chosen.empty())
        say("no driver stored and none installed: clients will find no driver");
    else
        say("no driver stored: using '" + chosen + "'; the setting " +
            std::string(zavo::kDriverNameKey) + " in " +
            (path.empty() ? std::string("the settings file") : path) + " chooses another");
    return chosen;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{"Serves ZAVO clients with the chosen audio driver, without a window. Ends when "
                 "the last client has left (unless --keep-serving), or on SIGTERM or SIGINT."};
    app.set_version_flag("--version", std::string("zavo-serverd ") + ZAVO_VERSION);
    std::string driverName;
    std::string keeperText;
    std::string lingerText;
    bool keepServing = false;
    app.add_option("--driver", driverName,
                   "serve this driver (its name as installed) instead of the stored choice; "
                   "nothing is stored");
    app.add_flag("--keep-serving", keepServing,
                 "keep serving after the last client has left (for a service)");
    app.add_option("--linger", lingerText,
                   "seconds to go on serving after the last client has left, so that a "
                   "program that opens the device again soon finds this server (default " +
                       std::to_string(zavo::kDefaultLingerSeconds) + "); overrides the setting " +
                       std::string(zavo::kLingerKey) + " for this run")
        ->check(CLI::Validator(
            [](std::string& text) {
                return zavo::lingerSecondsIn(text)
                           ? std::string()
                           : "'" + text + "' is not a number of seconds from 0 to " +
                                 std::to_string(zavo::kMaxLingerSeconds);
            },
            "SECONDS"));
    app.add_option("--processor-keeper", keeperText,
                   "off, on or auto: whether a processor is kept awake for the clients around "
                   "each cycle (costs processor time); overrides the setting " +
                       std::string(zavo::kProcessorKeeperKey) + " for this run")
        ->check(CLI::Validator(
            [](std::string& text) {
                return zavo::keeperModeNamed(text) ? std::string()
                                                   : "'" + text + "' is not off, on or auto";
            },
            "off|on|auto"));
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // --help and --version arrive here too, with exit code 0.
        app.exit(e);
        return e.get_exit_code() == 0 ? kExitOk : kExitUsage;
    }
    if (app.count("--driver") != 0 && driverName.empty()) {
        std::fprintf(stderr, "zavo-serverd: --driver needs a driver's name\n");
        return kExitUsage;
    }

    // A client that started this program named the log file: everything from here on goes
    // there, and the file is moved aside while the program runs once it grows too long.
    if (const char* logFile = std::getenv(zavo::kServerLogVariable);
        logFile != nullptr && *logFile != 0) {
        std::string problem;
        if (!zavo::daemon::keepLogFile(logFile, problem))
            say(std::string("cannot keep the log file ") + logFile + ": " + problem +
                "; the log goes to standard error");
    }
    // Every line from here on, from whichever thread, goes out time-stamped.
    zavo::daemon::installStderrLogHandler(true);

    zavo::StartupSteps steps;
    steps.program = "zavo-serverd";
    steps.write = zavo::daemon::writeLogLine;
    steps.needsSignalPipe = true;
    if (!keeperText.empty()) steps.keeper = zavo::keeperModeNamed(keeperText);
    steps.locked = [] {
        say(std::string("version ") + ZAVO_VERSION + ", process " + std::to_string(::getpid()));
    };
    std::chrono::seconds linger{};
    steps.afterStartupLine = [&] {
        const std::string settingsPath = zavo::settingsFilePath();
        const zavo::LingerChoice lingerChoice = zavo::chooseLinger(
            settingsPath, lingerText.empty() ? std::nullopt : zavo::lingerSecondsIn(lingerText));
        if (!lingerChoice.problem.empty())
            say("ignoring the linger setting in " + settingsPath + ": " + lingerChoice.problem +
                "; using " + std::to_string(zavo::kDefaultLingerSeconds) + " s");
        linger = std::chrono::seconds(lingerChoice.seconds);
    };
    steps.chooseDriver = [&] { return chooseDriver(driverName); };
    zavo::StartedServer started = zavo::startServerProgram(steps);
    if (started.outcome == zavo::StartedServer::Outcome::AlreadyRunning)
        say("another ZAVO server already runs for this user; this one ends");
    if (started.outcome != zavo::StartedServer::Outcome::Started) return kExitRuntime;
    std::unique_ptr<zavo::ZavoServer> server = std::move(started.server);
    const int signals = started.terminationSignals;
    if (!server->serving()) {
        server.reset();
        say("no shared region to serve clients in; ending");
        zavo::daemon::installStderrLogHandler(false);
        return kExitRuntime;
    }
    if (keepServing)
        say("serving clients until SIGTERM or SIGINT");
    else if (linger.count() == 0)
        say("serving clients until the last one has left");
    else
        say("serving clients until " + std::to_string(linger.count()) +
            " s after the last one has left");

    // Since when no client has been served, while the driver stays closed.
    bool idle = false;
    std::chrono::steady_clock::time_point idleSince{};
    uint64_t spellsWhenIdle = 0;

    for (;;) {
        // Woken by a signal, by the server once the last client has left, or at the end of
        // the linger: nothing is polled while clients come and go.
        int timeoutMs = -1;
        if (!keepServing && idle) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                idleSince + linger - std::chrono::steady_clock::now());
            timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
        } else if (!keepServing) {
            server->wakeWhenClosedForGood(zavo::wakeTerminationWatch);
        }
        pollfd watched{signals, POLLIN, 0};
        const int ready = ::poll(&watched, 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            say(std::string("cannot wait for signals: ") + std::strerror(errno) + "; ending");
            break;
        }
        if (const int received = zavo::takeTerminationSignal(); received != 0) {
            zavo::restoreDefaultTerminationActions();
            say(std::string(received == SIGINT ? "SIGINT" : "SIGTERM") + " received; ending");
            break;
        }
        if (keepServing) continue;
        // A client that came and went while this thread slept starts the linger anew.
        if (!server->driverClosedForGood() || (idle && server->servedSpells() != spellsWhenIdle)) {
            idle = false;
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        if (!idle) {
            idle = true;
            idleSince = now;
            spellsWhenIdle = server->servedSpells();
        }
        if (now - idleSince >= linger) {
            say(linger.count() == 0 ? std::string("the last client has left; ending")
                                    : "no client came within " + std::to_string(linger.count()) +
                                          " s after the last one left; ending");
            break;
        }
    }
    // The normal teardown: request loop and watcher end, then the driver is stopped and
    // closed. A driver still in use (an end by signal) goes without the host's own line.
    const bool driverInUse = server->driver().loaded();
    server.reset();
    if (driverInUse) say("the driver was stopped and closed");
    say("ended");
    zavo::daemon::installStderrLogHandler(false);
    return kExitOk;
}
