// The real zavo-serverd with real clients: its command line, the end after the last client,
// serving on with --keep-serving until SIGTERM or SIGINT, and one instance per user. Each test
// gets its own object namespace, configuration directory and registry root.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sndfile.h>
#include <stdlib.h>
#include <sys/file.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/object_names.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator_class_id.h"
#include "tests/support/test_namespace.h"

namespace zavo::test {
namespace {

class ScopedEnvironment {
public:
    ScopedEnvironment(const char* name, const std::string& value) : name_(name) {
        if (const char* old = getenv(name)) previous_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnvironment() {
        if (previous_)
            setenv(name_.c_str(), previous_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Whether a server serves the region now: it holds a shared lock on the region object.
bool regionServed() {
    const auto name = sharedMemoryObjectName(kSharedRegionName);
    const int fd = ::open(shmFilePath(*name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool served = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
    ::close(fd);
    return served;
}

class DaemonTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = std::filesystem::temp_directory_path() / "zavo-daemon-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        scratch_ = pattern;
        std::filesystem::create_directories(scratch_ / "config" / "Vandrell");
        std::filesystem::create_directories(scratch_ / "registry");
        config_.emplace("XDG_CONFIG_HOME", (scratch_ / "config").string());
        registry_.emplace("ZAVO_REGISTRY_ROOT", (scratch_ / "registry").string());
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(scratch_, error);
    }

    std::filesystem::path settingsFile() const {
        return scratch_ / "config" / "Vandrell" / "ZAVO Server.ini";
    }

    // Registers the bundled simulator as `name`, capturing its outputs and writing its
    // statistics, and stores `stored` as the chosen driver (nothing stored when empty).
    void installSimulator(const std::string& name, const std::string& stored) {
        const char* classId = kSimulatorClassText;
        const auto driverKey = scratch_ / "registry" / "software" / "zavo" / "ZAVO Simulator";
        std::filesystem::create_directories(driverKey);
        std::ofstream(driverKey / "clsid") << classId << "\n";
        std::ofstream(driverKey / "description") << name << "\n";
        const auto clsid = scratch_ / "registry" / "clsid" / classId;
        std::filesystem::create_directories(clsid / "InprocServer32");
        std::ofstream(clsid / "InprocServer32" / "@") << ZAVO_SIMULATOR_LIBRARY << "\n";
        std::filesystem::create_directories(clsid / "Settings");
        std::ofstream(clsid / "Settings" / "capture") << capturePath().string() << "\n";
        std::ofstream(clsid / "Settings" / "stats") << statsPath().string() << "\n";
        if (!stored.empty()) std::ofstream(settingsFile()) << "[driver]\ndriverName=" << stored << "\n";
    }
    std::filesystem::path capturePath() const { return scratch_ / "capture.wav"; }
    std::filesystem::path statsPath() const { return scratch_ / "stats.txt"; }

    static std::unique_ptr<ChildProcess> startDaemon(const std::vector<std::string>& args = {}) {
        return ChildProcess::start(ZAVO_SERVERD_PROGRAM, args);
    }

    // Until the program holds the instance lock and serves the region, or has ended.
    static bool waitUntilServing(ChildProcess& daemon) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!isInstanceLockHeld(kInstanceLockName) || !regionServed()) {
            if (daemon.wait(20) || std::chrono::steady_clock::now() > deadline) return false;
        }
        return true;
    }

    // A client that plays a constant on both outputs for a while, then stops and detaches.
    // Its whole output, once it has ended.
    static std::string playAndLeave() {
        auto client = ChildProcess::start(
            ZAVO_TEST_CLIENT, {"--name", "player", "--no-start", "attach", "channels", "-",
                               "0,1", "output", "0.25", "start", "sleep", "400", "stop",
                               "detach"});
        if (client == nullptr) return "client not started";
        if (!client->wait(30000)) return "client hangs";
        return client->output();
    }

    // Every line the program wrote on standard error begins with a time stamp.
    static void expectStampedLines(const std::string& errors) {
        static const std::regex stamped(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} .*)");
        std::istringstream lines(errors);
        std::string line;
        int count = 0;
        while (std::getline(lines, line)) {
            ++count;
            EXPECT_TRUE(std::regex_match(line, stamped)) << "unstamped: " << line;
        }
        EXPECT_GT(count, 0);
    }

    // Samples of output 0 in the capture that equal `value`.
    int64_t capturedFramesOf(float value) const {
        SF_INFO info{};
        SNDFILE* file = sf_open(capturePath().c_str(), SFM_READ, &info);
        if (file == nullptr) return -1;
        std::vector<float> frames(static_cast<size_t>(info.frames * info.channels));
        sf_readf_float(file, frames.data(), info.frames);
        sf_close(file);
        int64_t count = 0;
        for (sf_count_t f = 0; f < info.frames; ++f)
            count += frames[static_cast<size_t>(f * info.channels)] == value ? 1 : 0;
        return count;
    }

    ScopedNamespace namespace_;
    std::filesystem::path scratch_;
    std::optional<ScopedEnvironment> config_;
    std::optional<ScopedEnvironment> registry_;
};

TEST_F(DaemonTest, CommandLine) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* onOutput;  // found on standard output
        const char* onError;   // found on standard error
    };
    const std::vector<Case> cases = {
        {{"--help"}, 0, "--keep-serving", ""},
        {{"--version"}, 0, "zavo-serverd ", ""},
        {{"--bogus"}, 2, "", "--bogus"},
        {{"stray"}, 2, "", "stray"},
        {{"--driver"}, 2, "", "--driver"},
        {{"--driver", ""}, 2, "", "--driver needs a driver's name"},
        {{"--keep-serving=maybe"}, 2, "", "--keep-serving"},
        {{"--help"}, 0, "--processor-keeper", ""},
        {{"--processor-keeper", "sometimes"}, 2, "", "'sometimes' is not off, on or auto"},
        {{"--processor-keeper"}, 2, "", "--processor-keeper"},
        {{"--help"}, 0, "--linger", ""},
        {{"--linger", "soon"}, 2, "", "'soon' is not a number of seconds from 0 to 3600"},
        {{"--linger", "3601"}, 2, "", "'3601' is not a number of seconds from 0 to 3600"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
        auto daemon = startDaemon(c.args);
        ASSERT_NE(daemon, nullptr);
        ASSERT_TRUE(daemon->wait(20000));
        EXPECT_EQ(daemon->exitCode(), c.exitCode);
        EXPECT_NE(daemon->output().find(c.onOutput), std::string::npos) << daemon->output();
        EXPECT_NE(daemon->errorOutput().find(c.onError), std::string::npos)
            << daemon->errorOutput();
        // Nothing but the command line was looked at: no server was built.
        EXPECT_EQ(daemon->errorOutput().find("Real-time"), std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(shmFilePath(*sharedMemoryObjectName(kSharedRegionName))));
}

// The stored choice, a client that plays, and the end of its own once the client has left.
TEST_F(DaemonTest, EndsByItselfOnceTheLastClientHasLeft) {
    installSimulator("ZAVO Simulator", "ZAVO Simulator");
    auto daemon = startDaemon({"--linger", "0"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();

    const std::string client = playAndLeave();
    EXPECT_EQ(client.rfind("attach 0", 0), 0u) << client;
    EXPECT_NE(client.find("start 0\n"), std::string::npos) << client;
    EXPECT_NE(client.find("detach 0\n"), std::string::npos) << client;

    ASSERT_TRUE(daemon->wait(20000)) << daemon->errorOutput();
    EXPECT_EQ(daemon->exitCode(), 0) << daemon->errorOutput();
    const std::string& errors = daemon->errorOutput();
    for (const char* line : {"Real-time scheduling: ",
                             "zavo-serverd: using the driver 'ZAVO Simulator' stored in ",
                             "ZAVO Driver started.", "ZAVO driver closed.",
                             "zavo-serverd: the last client has left; ending",
                             "zavo-serverd: ended"}) {
        EXPECT_NE(errors.find(line), std::string::npos) << line << " missing in\n" << errors;
    }
    expectStampedLines(errors);
    EXPECT_EQ(daemon->output(), "");
    // What the client played reached the device.
    EXPECT_GT(capturedFramesOf(0.25f), 0);
    EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
    EXPECT_FALSE(regionServed());
}

// After its last client the program serves on for the linger of the settings, so that a
// program that opens the device again (a device probe, the next song) finds it; then it ends.
TEST_F(DaemonTest, ItLingersAfterItsLastClientForTheNextOne) {
    installSimulator("ZAVO Simulator", "ZAVO Simulator");
    std::ofstream(settingsFile(), std::ios::app) << "[server]\nlinger=3\n";
    auto daemon = startDaemon();
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();

    std::chrono::steady_clock::time_point left;
    for (int client = 0; client < 2; ++client) {
        const std::string played = playAndLeave();
        left = std::chrono::steady_clock::now();
        EXPECT_NE(played.find("detach 0\n"), std::string::npos) << played;
        // The driver is closed at once, the program stays.
        EXPECT_FALSE(daemon->wait(1500)) << daemon->errorOutput();
    }
    ASSERT_TRUE(daemon->wait(20000)) << daemon->errorOutput();
    // Not before the linger (less what the client's end took after its detach).
    EXPECT_GE(std::chrono::steady_clock::now() - left, std::chrono::seconds(2));
    EXPECT_EQ(daemon->exitCode(), 0) << daemon->errorOutput();
    const std::string& errors = daemon->errorOutput();
    EXPECT_NE(errors.find("zavo-serverd: serving clients until 3 s after the last one has left"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find("zavo-serverd: no client came within 3 s after the last one left; "
                          "ending"),
              std::string::npos)
        << errors;
    // Both clients were served by this one program and driver opening.
    size_t attached = 0;
    for (size_t at = errors.find("Client player attached."); at != std::string::npos;
         at = errors.find("Client player attached.", at + 1))
        ++attached;
    EXPECT_EQ(attached, 2u) << errors;
}

// A service: clients come and go, and it goes on serving until a signal ends it in order,
// here while a client still plays: the driver is stopped and closed, the lock and the
// region's serving mark released, exit code 0.
TEST_F(DaemonTest, KeepsServingUntilASignalEndsItInOrder) {
    installSimulator("ZAVO Simulator", "ZAVO Simulator");
    for (const int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
        std::filesystem::remove(statsPath());
        auto daemon = startDaemon({"--keep-serving"});
        ASSERT_NE(daemon, nullptr);
        ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();

        const std::string first = playAndLeave();
        EXPECT_NE(first.find("detach 0\n"), std::string::npos) << first;
        // Closed after the first client, opened again for the next one.
        EXPECT_FALSE(daemon->wait(1000)) << daemon->errorOutput();
        EXPECT_NE(daemon->errorOutput().find("ZAVO driver closed."), std::string::npos);

        auto playing = ChildProcess::start(
            ZAVO_TEST_CLIENT, {"--name", "still playing", "--no-start", "attach", "channels",
                               "-", "0,1", "output", "0.5", "start", "sleep", "60000"});
        ASSERT_NE(playing, nullptr);
        ASSERT_EQ(playing->readLine(20000).value_or("").rfind("attach 0", 0), 0u)
            << playing->output();
        ASSERT_EQ(playing->readLine(20000).value_or(""), "channels 0");
        ASSERT_EQ(playing->readLine(20000).value_or(""), "output 0");
        ASSERT_EQ(playing->readLine(20000).value_or(""), "start 0");

        daemon->kill(signal);
        ASSERT_TRUE(daemon->wait(20000)) << daemon->errorOutput();
        EXPECT_EQ(daemon->exitCode(), 0) << daemon->errorOutput();
        const std::string& errors = daemon->errorOutput();
        const std::string received =
            std::string("zavo-serverd: ") + (signal == SIGTERM ? "SIGTERM" : "SIGINT") +
            " received; ending";
        const size_t at = errors.find(received);
        ASSERT_NE(at, std::string::npos) << errors;
        EXPECT_NE(errors.find("zavo-serverd: the driver was stopped and closed", at),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("zavo-serverd: ended", at), std::string::npos) << errors;
        expectStampedLines(errors);
        // The device was stopped: its last statistics say so.
        EXPECT_NE(fileText(statsPath()).find("running 0\n"), std::string::npos)
            << fileText(statsPath());
        EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
        EXPECT_FALSE(regionServed());
    }
}

// The processor keeper: --processor-keeper for this run, else the user's setting, else auto;
// the start-up line says which, and a setting that is none is named and passed over.
TEST_F(DaemonTest, TheProcessorKeeperComesFromTheCommandLineOrTheSettings) {
    struct Case {
        std::string stored;  // the [server] section's line, or nothing
        std::vector<std::string> args;
        std::vector<std::string> says;
    };
    const std::vector<Case> cases = {
        {"", {}, {"Processor keeper: auto"}},
        {"processorKeeper=off", {}, {"Processor keeper: off."}},
        {"processorKeeper=On", {}, {"Processor keeper: on."}},
        {"processorKeeper=off", {"--processor-keeper", "on"}, {"Processor keeper: on."}},
        {"processorKeeper=sometimes",
         {},
         {"ignoring the processor keeper setting in " + settingsFile().string() +
              ": server/processorKeeper is 'sometimes', not off, on or auto; using auto",
          "Processor keeper: auto"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored + (c.args.empty() ? "" : " " + c.args.back()));
        std::filesystem::remove(settingsFile());
        if (!c.stored.empty()) std::ofstream(settingsFile()) << "[server]\n" << c.stored << "\n";
        std::vector<std::string> args = c.args;
        args.push_back("--keep-serving");
        auto daemon = startDaemon(args);
        ASSERT_NE(daemon, nullptr);
        ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
        daemon->kill(SIGTERM);
        ASSERT_TRUE(daemon->wait(20000));
        EXPECT_EQ(daemon->exitCode(), 0) << daemon->errorOutput();
        const std::string& errors = daemon->errorOutput();
        for (const std::string& part : c.says)
            EXPECT_NE(errors.find(part), std::string::npos) << part << " missing in\n" << errors;
        // One start-up line holds it all.
        const size_t line = errors.find("Real-time scheduling: ");
        ASSERT_NE(line, std::string::npos) << errors;
        EXPECT_NE(errors.find("Processor keeper: ", line), std::string::npos);
        EXPECT_LT(errors.find("Processor keeper: ", line), errors.find('\n', line));
    }
}

TEST_F(DaemonTest, ASecondInstanceEndsWithAReason) {
    installSimulator("ZAVO Simulator", "ZAVO Simulator");
    auto first = startDaemon({"--keep-serving"});
    ASSERT_NE(first, nullptr);
    ASSERT_TRUE(waitUntilServing(*first)) << first->errorOutput();

    auto second = startDaemon({"--keep-serving"});
    ASSERT_NE(second, nullptr);
    ASSERT_TRUE(second->wait(20000));
    EXPECT_EQ(second->exitCode(), 1);
    EXPECT_NE(second->errorOutput().find("zavo-serverd: another ZAVO server already runs for "
                                         "this user; this one ends"),
              std::string::npos)
        << second->errorOutput();

    // The first one was not disturbed.
    EXPECT_FALSE(first->wait(500));
    EXPECT_TRUE(regionServed());
    first->kill(SIGTERM);
    ASSERT_TRUE(first->wait(20000));
    EXPECT_EQ(first->exitCode(), 0) << first->errorOutput();
}

// The region's name is taken by an object that is not a region: nothing to serve in, so the
// program says so and ends with 1 instead of running without clients.
TEST_F(DaemonTest, NoRegionIsARuntimeFailure) {
    const auto name = sharedMemoryObjectName(kSharedRegionName);
    ASSERT_TRUE(name.has_value());
    const int fd = shm_open(name->c_str(), O_CREAT | O_EXCL | O_RDWR, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, 4096), 0);
    close(fd);

    auto daemon = startDaemon({"--keep-serving"});
    ASSERT_NE(daemon, nullptr);
    ASSERT_TRUE(daemon->wait(20000));
    EXPECT_EQ(daemon->exitCode(), 1);
    EXPECT_NE(daemon->errorOutput().find("zavo-serverd: no shared region to serve clients in"),
              std::string::npos)
        << daemon->errorOutput();
    expectStampedLines(daemon->errorOutput());
}

// --driver serves the named driver for this run only: the stored choice stays as it was.
// Without a stored choice (and without --driver) the window's default is served.
TEST_F(DaemonTest, TheDriverComesFromTheCommandLineOrTheWindowsDefault) {
    installSimulator("Cr\xc3\xa8me Simulator", "Not Installed");
    const std::string stored = fileText(settingsFile());
    struct Case {
        const char* title;
        std::vector<std::string> args;
        bool storedChoice;
        const char* said;
    };
    const std::vector<Case> cases = {
        {"--driver", {"--driver", "Cr\xc3\xa8me Simulator"}, true,
         "zavo-serverd: using the driver 'Cr\xc3\xa8me Simulator' given on the command line "
         "(not stored)"},
        {"default", {}, false, "zavo-serverd: no driver stored: using 'Cr\xc3\xa8me Simulator'"},
    };
    // A name that no installed driver has ends the program before it serves anybody.
    auto mistyped = startDaemon({"--driver", "Creme Simulator"});
    ASSERT_NE(mistyped, nullptr);
    ASSERT_TRUE(mistyped->wait(20000));
    EXPECT_EQ(mistyped->exitCode(), 1);
    EXPECT_NE(mistyped->errorOutput().find("zavo-serverd: no installed driver is named 'Creme "
                                           "Simulator' (installed: 'Cr\xc3\xa8me Simulator')"),
              std::string::npos)
        << mistyped->errorOutput();
    EXPECT_FALSE(regionServed());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        if (!c.storedChoice) std::filesystem::remove(settingsFile());
        auto daemon = startDaemon(c.args);
        ASSERT_NE(daemon, nullptr);
        ASSERT_TRUE(waitUntilServing(*daemon)) << daemon->errorOutput();
        const std::string client = playAndLeave();
        EXPECT_NE(client.find("detach 0\n"), std::string::npos) << client;
        ASSERT_TRUE(daemon->wait(20000)) << daemon->errorOutput();
        EXPECT_EQ(daemon->exitCode(), 0) << daemon->errorOutput();
        EXPECT_NE(daemon->errorOutput().find(c.said), std::string::npos) << daemon->errorOutput();
        if (c.storedChoice)
            EXPECT_EQ(fileText(settingsFile()), stored);
        else
            EXPECT_FALSE(std::filesystem::exists(settingsFile())) << "the default was stored";
    }
}

// A client whose output is read through a pipe (as in "tool 2>&1 | grep ...") starts the
// server, named by its bare name and found in PATH: the pipe ends with the client, although
// the server runs on, and every line of the server goes to the log file in the user's state
// directory, time-stamped, among them the trace of a client killed later.
TEST_F(DaemonTest, AServerStartedOnDemandHoldsNoneOfTheClientsStreams) {
    installSimulator("ZAVO Simulator", "ZAVO Simulator");
    // Long enough to outlast the test's clients whatever the machine's load.
    std::ofstream(settingsFile(), std::ios::app) << "[server]\nlinger=600\n";
    ScopedEnvironment state("XDG_STATE_HOME", (scratch_ / "state").string());
    ScopedEnvironment program("ZAVO_SERVER_PROGRAM", "zavo-serverd");
    const std::string directory = std::filesystem::path(ZAVO_SERVERD_PROGRAM).parent_path();
    ScopedEnvironment path("PATH", "/nonexistent:" + directory + ":" + getenv("PATH"));
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    if (client == 0) {
        ::dup2(pipeEnds[1], STDOUT_FILENO);
        ::dup2(pipeEnds[1], STDERR_FILENO);
        ::execl(ZAVO_TEST_CLIENT, ZAVO_TEST_CLIENT, "--name", "piped", "attach", nullptr);
        ::_exit(127);
    }
    ::close(pipeEnds[1]);
    std::string piped;
    bool ended = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ended && std::chrono::steady_clock::now() < deadline) {
        pollfd readable{pipeEnds[0], POLLIN, 0};
        if (::poll(&readable, 1, 100) <= 0) continue;
        char buffer[512];
        const ssize_t got = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (got > 0) piped.append(buffer, static_cast<size_t>(got));
        ended = got == 0;
    }
    ::close(pipeEnds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(client, &status, 0), client);
    EXPECT_TRUE(ended) << "the pipe is still held open; read so far: " << piped;
    EXPECT_EQ(piped.rfind("attach 0", 0), 0u) << piped;
    EXPECT_TRUE(isInstanceLockHeld(kInstanceLockName)) << "the server did not run on";

    // A client that is killed while it is attached.
    auto killed = ChildProcess::start(ZAVO_TEST_CLIENT, {"--name", "killed", "attach", "kill"});
    ASSERT_NE(killed, nullptr);
    ASSERT_TRUE(killed->wait(20000));

    const auto log = scratch_ / "state" / "zavo" / "server.log";
    std::string text;
    for (int i = 0; i < 200 && text.find("!!!LOST CONNECTION TO killed") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        text = fileText(log);
    }
    // The first line names the program, who started it and when.
    EXPECT_EQ(text.substr(0, text.find('\n')).find(
                  directory + "/zavo-serverd started on demand by test_client (process " +
                  std::to_string(client) + ")"),
              24u)
        << text;
    for (const char* line : {"zavo-serverd: version ", "Client piped attached.",
                             "Client killed attached.", "!!!LOST CONNECTION TO killed"})
        EXPECT_NE(text.find(line), std::string::npos) << line << " missing in\n" << text;
    EXPECT_EQ(text.find("Unexpected message"), std::string::npos) << text;
    expectStampedLines(text);
    EXPECT_EQ(text.find("attach 0"), std::string::npos) << "the client's output is in the log";
    EXPECT_EQ((std::filesystem::status(log).permissions() & std::filesystem::perms::all),
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    std::smatch found;
    static const std::regex started(R"(zavo-serverd: version \S+, process (\d+))");
    ASSERT_TRUE(std::regex_search(text, found, started)) << text;
    const pid_t server = static_cast<pid_t>(std::stol(found[1].str()));
    ASSERT_EQ(::kill(server, SIGTERM), 0);
    for (int i = 0; i < 400 && isInstanceLockHeld(kInstanceLockName); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
    EXPECT_NE(fileText(log).find("zavo-serverd: ended"), std::string::npos) << fileText(log);
}

// A program that opens and closes the device several times in a row, as a device probe
// does, starts one server, not one per open.
TEST_F(DaemonTest, OpeningTheDeviceSeveralTimesInARowStartsOneServer) {
    installSimulator("ZAVO Simulator", "ZAVO Simulator");
    ScopedEnvironment state("XDG_STATE_HOME", (scratch_ / "state").string());
    ScopedEnvironment program("ZAVO_SERVER_PROGRAM", ZAVO_SERVERD_PROGRAM);
    for (int probe = 0; probe < 6; ++probe) {
        auto client = ChildProcess::start(ZAVO_TEST_CLIENT,
                                          {"--name", "probe", "attach", "facts", "detach"});
        ASSERT_NE(client, nullptr);
        ASSERT_TRUE(client->wait(20000));
        EXPECT_NE(client->output().find("detach 0"), std::string::npos) << client->output();
    }
    const std::string text = fileText(scratch_ / "state" / "zavo" / "server.log");
    size_t starts = 0;
    for (size_t at = text.find(" started on demand by "); at != std::string::npos;
         at = text.find(" started on demand by ", at + 1))
        ++starts;
    EXPECT_EQ(starts, 1u) << text;
    // It ends by itself a few seconds later.
    for (int i = 0; i < 400 && isInstanceLockHeld(kInstanceLockName); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(isInstanceLockHeld(kInstanceLockName));
}

// A server program named by a bare name that PATH does not hold: attach says so at once.
TEST_F(DaemonTest, AServerProgramNotInPathIsNamedInTheError) {
    ScopedEnvironment program("ZAVO_SERVER_PROGRAM", "zavo-no-such-server");
    ScopedEnvironment path("PATH", "/nonexistent");
    auto client = ChildProcess::start(ZAVO_TEST_CLIENT, {"attach"});
    ASSERT_NE(client, nullptr);
    ASSERT_TRUE(client->wait(20000));
    EXPECT_NE(client->output().find("cannot start zavo-no-such-server: there is no program of "
                                    "that name in PATH (/nonexistent)"),
              std::string::npos)
        << client->output();
}

}  // namespace
}  // namespace zavo::test
