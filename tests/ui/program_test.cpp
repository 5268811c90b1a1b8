// The real zavo-server program: single instance, start-up before any window exists, and a
// server that keeps running while no driver has been closed. Each run gets its own object
// namespace, settings directory and (empty) registry root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/object_names.h"
#include "platform/shared_memory.h"
#include "platform/slot_lock.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/server_scene.h"

namespace zavo::test {
namespace {

constexpr char kUnexpected[] = "Unexpected message:s ";

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class ProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto config = scene_.root() / "config";
        std::filesystem::create_directories(config / "Vandrell");
        // A stored choice, so that no choose-driver box waits for an answer.
        std::ofstream(config / "Vandrell" / "ZAVO Server.ini")
            << "[driver]\ndriverName=Not Installed\n";
        config_.emplace("XDG_CONFIG_HOME", config.c_str());
        platform_.emplace("QT_QPA_PLATFORM", "offscreen");
    }

    static std::unique_ptr<ChildProcess> startServer() {
        return ChildProcess::start(ZAVO_SERVER_PROGRAM, {});
    }

    // Waits until the program holds the instance lock, or has ended.
    static bool waitForLock(ChildProcess& server) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!isInstanceLockHeld(kInstanceLockName)) {
            if (server.wait(20) || std::chrono::steady_clock::now() > deadline) {
                return false;
            }
        }
        return true;
    }

    // Lets the program run for `ms`; true when it is still running afterwards.
    static bool keepsRunningFor(ChildProcess& server, int ms) { return !server.wait(ms); }

    std::filesystem::path settingsFile() const {
        return scene_.root() / "config" / "Vandrell" / "ZAVO Server.ini";
    }

    // Registers the bundled simulator and chooses it; returns the directory of its settings,
    // where its control channel is.
    std::filesystem::path chooseSimulator() {
        scene_.registerSimulator();
        std::ofstream(settingsFile()) << "[driver]\ndriverName=ZAVO Simulator\n";
        const auto settings = scene_.settingsDir();
        std::filesystem::create_directories(settings);
        return settings;
    }

    // A client attaches for half a second and detaches. The lock is taken before the region
    // exists; a client that comes too early is refused and simply tries again. The client's
    // first line: "attach 0 <slot>" once it got in.
    static std::string attachAndLeave() {
        std::string attached;
        for (int attempt = 0; attempt < 20 && attached.rfind("attach 0", 0) != 0; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            auto client = ChildProcess::start(
                ZAVO_TEST_CLIENT,
                {"--name", "host", "--no-start", "attach", "sleep", "500", "detach"});
            if (client == nullptr) {
                return "client not started";
            }
            attached = client->readLine(20000).value_or("");
            if (!client->wait(20000)) {
                return "client hangs";
            }
            if (attached.rfind("attach 0", 0) == 0 &&
                client->output().find("detach 0") == std::string::npos) {
                return "no detach: " + client->output();
            }
        }
        return attached;
    }

    // One command through the simulator's control channel; its answer line.
    static std::string control(const std::filesystem::path& settings, const std::string& command) {
        return simulatorControl(settings, command);
    }

    // A test client that has attached to the program's server and runs `steps` after that.
    // The program takes its lock before the region exists: a client that comes too early is
    // refused, and another is started a little later.
    static std::unique_ptr<ChildProcess> attachedClient(const std::string& name,
                                                        std::vector<std::string> steps) {
        std::vector<std::string> args = {"--name", name, "--no-start", "attach"};
        args.insert(args.end(), steps.begin(), steps.end());
        for (int attempt = 0; attempt < 20; ++attempt) {
            if (attempt > 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            auto client = ChildProcess::start(ZAVO_TEST_CLIENT, args);
            if (client == nullptr) {
                return nullptr;
            }
            if (client->readLine(20000).value_or("").rfind("attach 0", 0) == 0) {
                return client;
            }
        }
        return nullptr;
    }

    // Its root is the registry root (empty until a test registers the simulator) and holds
    // the settings directory too.
    ServerScene scene_{"program"};
    std::optional<ScopedEnvironment> config_;
    std::optional<ScopedEnvironment> platform_;
};

// The program's own command line is read before anything starts: --help and --version
// answer and end, a mistake ends with 2, and none of them starts a server.
TEST_F(ProgramTest, HelpAndVersionAnswerWithoutStartingAServer) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* onOutput;
        const char* onError;
    };
    const Case cases[] = {
        {{"--help"}, 0, "Usage: zavo-server", ""},
        {{"-h"}, 0, "--version", ""},
        {{"--version"}, 0, "zavo-server ", ""},
        {{"--bogus"}, 2, "", "unknown option --bogus"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto program = ChildProcess::start(ZAVO_SERVER_PROGRAM, c.args);
        ASSERT_NE(program, nullptr);
        ASSERT_TRUE(program->wait(20000));
        EXPECT_EQ(program->exitCode(), c.exitCode);
        EXPECT_NE(program->output().find(c.onOutput), std::string::npos) << program->output();
        EXPECT_NE(program->errorOutput().find(c.onError), std::string::npos)
            << program->errorOutput();
        EXPECT_EQ(program->errorOutput().find("Real-time"), std::string::npos)
            << "a server was started";
    }
    EXPECT_FALSE(std::filesystem::exists(shmFilePath(*sharedMemoryObjectName(kSharedRegionName))));
}

TEST_F(ProgramTest, ASecondInstanceEndsAtOnceWhileTheFirstKeepsRunning) {
    auto first = startServer();
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(waitForLock(*first)) << first->errorOutput();

    auto second = startServer();
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->wait(20000));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_EQ(second->output(), "");
    EXPECT_EQ(second->errorOutput(), "");

    // No client ever came, so no driver was closed: the first one does not end by itself.
    EXPECT_TRUE(keepsRunningFor(*first, 3000));
    EXPECT_TRUE(isInstanceLockHeld(kInstanceLockName));
    first->kill(SIGTERM);
    ASSERT_TRUE(first->wait(20000)) << first->errorOutput();
    EXPECT_EQ(first->exitCode(), 0);
    EXPECT_EQ(first->output(), "");
    EXPECT_EQ(first->errorOutput().find(kUnexpected), std::string::npos) << first->errorOutput();

    // The lock went with the process, however it ended.
    EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
}

TEST_F(ProgramTest, WithoutADisplayTheWindowRunsOffscreen) {
    ScopedEnvironment noPlatform("QT_QPA_PLATFORM", nullptr);
    ScopedEnvironment noX("DISPLAY", nullptr);
    ScopedEnvironment noWayland("WAYLAND_DISPLAY", nullptr);
    auto server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(waitForLock(*server)) << server->errorOutput();

    EXPECT_TRUE(keepsRunningFor(*server, 3000)) << server->errorOutput();
    EXPECT_EQ(server->output(), "");
}

// The shared region can't be had, so the server reports it while it is being built, before
// any Qt object exists: no box can show it, standard error gets it, and the program goes on.
TEST_F(ProgramTest, AMessageBeforeTheApplicationExistsGoesToStandardError) {
    const auto name = sharedMemoryObjectName(kSharedRegionName);
    ASSERT_TRUE(name.has_value());
    const int fd = shm_open(name->c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);

    auto server = startServer();
    ASSERT_NE(server, nullptr);
    const std::string expected =
        std::string(kUnexpected) + "*** ERROR: ZAVO Server could not aquire shared memory!\n";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (server->errorOutput().find(expected) == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        if (server->wait(50)) {
            break;
        }
    }
    EXPECT_NE(server->errorOutput().find(expected), std::string::npos) << server->errorOutput();
    // The one line about real-time scheduling comes first, whatever the outcome.
    EXPECT_EQ(server->errorOutput().rfind("Real-time scheduling: ", 0), 0u) << server->errorOutput();
    EXPECT_TRUE(keepsRunningFor(*server, 2000)) << server->errorOutput();
    EXPECT_EQ(server->output(), "");
}

// The normal end: the last client leaves, the server closes the driver, the window closes
// itself at its next tick, and the program stores its settings and ends with the event
// loop's result.
TEST_F(ProgramTest, TheProgramEndsOnceTheLastClientHasLeft) {
    scene_.registerSimulator();
    std::ofstream(settingsFile()) << "[driver]\ndriverName=ZAVO Simulator\n";

    auto server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(waitForLock(*server)) << server->errorOutput();

    const std::string attached = attachAndLeave();
    ASSERT_EQ(attached.rfind("attach 0", 0), 0u) << attached;

    ASSERT_TRUE(server->wait(20000)) << server->errorOutput();
    EXPECT_EQ(server->exitCode(), 0) << server->errorOutput();
    EXPECT_EQ(server->output(), "");
    EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
    std::ifstream stored(settingsFile());
    const std::string settings((std::istreambuf_iterator<char>(stored)),
                               std::istreambuf_iterator<char>());
    EXPECT_NE(settings.find("driverName=ZAVO Simulator"), std::string::npos) << settings;
    EXPECT_NE(settings.find("geometry="), std::string::npos) << settings;
}

// The first start without a display and without a stored choice: nobody could answer the
// choose-driver box, so its text goes to standard error and the default driver serves at
// once. Its name has a non-ASCII letter; stored at the end of the first run, it loads again
// in the second.
TEST_F(ProgramTest, HeadlessFirstStartServesTheDefaultDriverAndKeepsItsName) {
    ScopedEnvironment noPlatform("QT_QPA_PLATFORM", nullptr);
    ScopedEnvironment noX("DISPLAY", nullptr);
    ScopedEnvironment noWayland("WAYLAND_DISPLAY", nullptr);
    scene_.registerSimulator("Cr\xc3\xa8me Simulator");
    std::filesystem::remove(settingsFile());
    const std::string boxText =
        "ZAVO Multi Server: Please choose the target ZAVO driver from the ZAVO Server window "
        "menu before using the ZAVO client driver!\n";

    for (int run = 1; run <= 2; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        auto server = startServer();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(waitForLock(*server)) << server->errorOutput();

        const std::string attached = attachAndLeave();
        ASSERT_EQ(attached.rfind("attach 0", 0), 0u) << attached << "\n" << server->errorOutput();
        ASSERT_TRUE(server->wait(20000)) << server->errorOutput();
        EXPECT_EQ(server->exitCode(), 0) << server->errorOutput();
        // Only the first run has no stored choice to go by.
        EXPECT_EQ(server->errorOutput().find(boxText) != std::string::npos, run == 1)
            << server->errorOutput();
    }
}

// Something of this user's own that can't serve as the single-instance lock lies under its
// name (a FIFO would also hold every open for reading for good). The program ends at once
// with the reason rather than run unguarded; a client and zavo-info say why too, at once,
// and the client starts no server.
TEST_F(ProgramTest, AnUnusableInstanceLockIsNamedByTheProgramTheClientAndZavoInfo) {
    const std::string path = *lockFilePath(kInstanceLockName);
    struct Case {
        const char* title;
        const char* found;
        std::function<int()> make;
    };
    const std::vector<Case> cases = {
        {"fifo", " is a FIFO of user", [&] { return mkfifo(path.c_str(), 0600); }},
        {"open to others", " is a regular file of user",
         [&] {
             const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
             return fd < 0 ? -1 : fchmod(fd, 0666) + close(fd);
         }},
    };
    ScopedEnvironment program("ZAVO_SERVER_PROGRAM", ZAVO_SERVER_PROGRAM);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        ASSERT_EQ(c.make(), 0);

        auto server = startServer();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(server->wait(20000));
        EXPECT_EQ(server->exitCode(), 1);
        EXPECT_NE(server->errorOutput().find(
                      "zavo-server: cannot take the single-instance lock: " + path + c.found),
                  std::string::npos)
            << server->errorOutput();

        auto client = ChildProcess::start(ZAVO_TEST_CLIENT, {"--name", "c", "attach"});
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->wait(20000)) << "the client hangs";
        EXPECT_EQ(client->output().rfind("attach -6 the ZAVO server's single-instance lock "
                                         "cannot be used: " + path + c.found,
                                         0),
                  0u)
            << client->output();

        auto info = ChildProcess::start(ZAVO_INFO_PROGRAM, {});
        ASSERT_NE(info, nullptr);
        ASSERT_TRUE(info->wait(20000)) << "zavo-info hangs";
        EXPECT_EQ(info->exitCode(), 1);
        EXPECT_NE(info->errorOutput().find("cannot tell whether a ZAVO server runs: " + path +
                                           c.found),
                  std::string::npos)
            << info->errorOutput();
        // Nothing but the lock file: no server made its region.
        EXPECT_FALSE(std::filesystem::exists(
            shmFilePath(*sharedMemoryObjectName(kSharedRegionName))));
        std::filesystem::remove(path);
    }
}

// The settings file is only a driver name and a geometry. One of 2 MiB (or a FIFO, which
// would block its reading) is not loaded: the program says so, runs with the defaults and
// leaves the file as it was.
TEST_F(ProgramTest, AnOversizedOrSpecialSettingsFileIsIgnoredWithAMessage) {
    scene_.registerSimulator();
    const std::string big = "[driver]\ndriverName=ZAVO Simulator\n" +
                            std::string(2 * 1024 * 1024, ';') + "\n";
    for (const bool fifo : {false, true}) {
        SCOPED_TRACE(fifo ? "fifo" : "big");
        std::filesystem::remove(settingsFile());
        if (fifo)
            ASSERT_EQ(mkfifo(settingsFile().c_str(), 0600), 0);
        else
            std::ofstream(settingsFile()) << big;

        auto server = startServer();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(waitForLock(*server)) << server->errorOutput();
        // Without a stored choice the only driver is taken: clients are served.
        const std::string attached = attachAndLeave();
        EXPECT_EQ(attached.rfind("attach 0", 0), 0u) << attached << server->errorOutput();
        ASSERT_TRUE(server->wait(20000)) << server->errorOutput();
        EXPECT_EQ(server->exitCode(), 0) << server->errorOutput();
        const std::string message = "zavo-server: ignoring the settings file " +
                                    settingsFile().string() + ": ";
        const std::string& errors = server->errorOutput();
        ASSERT_NE(errors.find(message), std::string::npos) << errors;
        EXPECT_EQ(errors.find(message, errors.find(message) + 1), std::string::npos) << errors;
        if (!fifo) {
            EXPECT_NE(errors.find("more than 1048576"), std::string::npos) << errors;
            std::ifstream stored(settingsFile());
            const std::string kept((std::istreambuf_iterator<char>(stored)),
                                   std::istreambuf_iterator<char>());
            EXPECT_TRUE(kept == big) << "the settings file was rewritten";
        }
    }
}

// A client that finds no server starts one, and that server ends by itself after the last
// client has left.
TEST_F(ProgramTest, AClientStartsTheServerOnDemand) {
    scene_.registerSimulator();
    std::ofstream(settingsFile()) << "[driver]\ndriverName=ZAVO Simulator\n";
    ScopedEnvironment program("ZAVO_SERVER_PROGRAM", ZAVO_SERVER_PROGRAM);
    ASSERT_FALSE(isInstanceLockHeld(kInstanceLockName));

    auto client = ChildProcess::start(ZAVO_TEST_CLIENT,
                                      {"--name", "on demand", "attach", "sleep", "300", "detach"});
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->wait(30000));
    EXPECT_NE(client->output().find("attach 0 0"), std::string::npos) << client->output();
    EXPECT_NE(client->output().find("detach 0"), std::string::npos) << client->output();

    // The started server closes its window and ends once the client has gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (isInstanceLockHeld(kInstanceLockName) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
}

// SIGTERM and SIGINT end the program in order even while a client plays, when closing the
// window would be refused: the window closes and stores its settings, the server is torn
// down (driver stopped), and the lock and the region's serving mark are released.
TEST_F(ProgramTest, ASignalEndsTheProgramInOrderWhileAClientPlays) {
    const auto simulator = chooseSimulator();
    const auto stats = scene_.root() / "stats.txt";
    std::ofstream(simulator / "stats") << stats.string() << "\n";
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        std::filesystem::remove(stats);
        std::ofstream(settingsFile()) << "[driver]\ndriverName=ZAVO Simulator\n";
        auto server = startServer();
        ASSERT_NE(server, nullptr);
        ASSERT_TRUE(waitForLock(*server)) << server->errorOutput();
        auto client = attachedClient("player", {"channels", "-", "0", "start", "sleep", "60000"});
        ASSERT_NE(client, nullptr);
        ASSERT_EQ(client->readLine(20000).value_or(""), "channels 0");
        ASSERT_EQ(client->readLine(20000).value_or(""), "start 0");

        server->kill(signal);
        ASSERT_TRUE(server->wait(20000)) << server->errorOutput();
        EXPECT_EQ(server->exitCode(), 0) << server->errorOutput();
        EXPECT_EQ(server->errorOutput().find("Can't close"), std::string::npos)
            << server->errorOutput();
        EXPECT_NE(fileText(stats).find("running 0\n"), std::string::npos) << fileText(stats);
        EXPECT_NE(fileText(settingsFile()).find("geometry="), std::string::npos)
            << "the window did not store its settings";
        EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
        const int fd = ::open(shmFilePath(*sharedMemoryObjectName(kSharedRegionName)).c_str(),
                              O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0) << "the region is still served";
        ::close(fd);
    }
}

// A driver reset closes the driver, but the program waits for the clients told about it: one
// that attaches again long after the notice finds it. Once none of them may come back (the
// last one's process ended, or its time ran out), the program ends as usual.
TEST_F(ProgramTest, AResetWaitsForItsClientsAndThenTheProgramEndsAsUsual) {
    const auto simulator = chooseSimulator();
    // Slot 0's lock file grants others reading, so its client goes without a lock: its death
    // is not seen at once.
    const std::string squatted = *lockFilePath(slotLockName(0));
    ::close(::open(squatted.c_str(), O_CREAT | O_WRONLY, 0644));
    ::chmod(squatted.c_str(), 0644);

    auto server = startServer();
    ASSERT_NE(server, nullptr);
    ASSERT_TRUE(waitForLock(*server)) << server->errorOutput();
    const std::vector<std::string> steps = {"channels", "-", "0", "start", "sleep", "60000"};
    auto lockless = attachedClient("lockless", steps);
    ASSERT_NE(lockless, nullptr);
    auto late = attachedClient("late", steps);
    ASSERT_NE(late, nullptr);
    for (ChildProcess* c : {lockless.get(), late.get()}) {
        ASSERT_EQ(c->readLine(20000).value_or(""), "channels 0");
        ASSERT_EQ(c->readLine(20000).value_or(""), "start 0");
    }
    EXPECT_NE(lockless->output().find("attach 0 0"), std::string::npos) << lockless->output();

    // Neither answers the reset notice for now; the lockless one never will.
    lockless->kill(SIGSTOP);
    late->kill(SIGSTOP);
    ASSERT_EQ(control(simulator, "reset"), "reset -> 1");
    lockless->kill(SIGKILL);
    ASSERT_TRUE(keepsRunningFor(*server, 500)) << server->errorOutput();
    late->kill(SIGCONT);
    EXPECT_EQ(late->readLine(20000).value_or("(nothing)"), "reset 0") << late->output();

    // The late one ends: its lock tells the server at once. The lockless one's slot is given
    // up by the keep-alive rule (its last refresh, say, 29.5 s ago), and then nobody uses the
    // driver.
    late->kill(SIGKILL);
    SharedMemory memory;
    auto* region = static_cast<SharedRegion*>(memory.map(kSharedRegionName, kSharedRegionSize));
    ASSERT_NE(region, nullptr);
    sharedStore(region->slots[0].keepAlive, kKeepAliveLimit + 500);
    ASSERT_TRUE(server->wait(30000)) << server->errorOutput();
    EXPECT_EQ(server->exitCode(), 0) << server->errorOutput();
    EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
}

}  // namespace
}  // namespace zavo::test
