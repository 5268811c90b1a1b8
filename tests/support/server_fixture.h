#pragma once
// A real server in the test process, on a temporary registry root (the bundled simulator
// registered in it) with its own object namespace; clients and the programs under test are
// real processes started beside it, and a test may also run servers as processes of their
// own (to be killed).

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/server_scene.h"
#include "tests/support/simulator_class_id.h"

namespace zavo::test {

class ServerFixture : public ::testing::Test {
protected:
    // When this process takes the server's role (the instance lock, through which clients
    // find a running server, and the log): at set-up, or only once it starts a server itself,
    // for tests whose servers run as processes of their own.
    enum class ServerRole { AtSetUp, WhenStarted };
    explicit ServerFixture(ServerRole role = ServerRole::AtSetUp) : role_(role) {}

    void SetUp() override;
    // The server processes and clients go first, then the server; the scene goes with the
    // fixture.
    void TearDown() override;

    // The scene: the registry root, which is also the scratch directory.
    std::string root() const { return serverScene_.root().string(); }
    std::string scratch(const std::string& name) const { return root() + "/" + name; }
    const std::string& objectNamespace() const { return serverScene_.objectNamespace(); }
    // The names of this test's objects in /dev/shm.
    std::vector<std::string> sharedObjectFiles() const { return serverScene_.sharedObjectFiles(); }
    void registerDriver(const std::string& name, const std::string& classId,
                        const std::string& library) {
        serverScene_.registerDriver(name, classId, library);
    }
    std::filesystem::path settingsDir(const std::string& classId = kSimulatorClassText) const {
        return serverScene_.settingsDir(classId);
    }
    // One of a driver's settings (the simulator's unless named); read at its next open.
    void setSetting(const std::string& name, const std::string& value,
                    const std::string& classId = kSimulatorClassText) {
        serverScene_.setSetting(name, value, classId);
    }
    void removeSetting(const std::string& name) { std::filesystem::remove(settingsDir() / name); }
    // One command through the simulator's control channel; its answer line.
    std::string control(const std::string& command) {
        return serverScene_.simulatorControl(command);
    }

    // The server in this process; null: no driver chosen.
    ZavoServer& startServer(const char* driver = "ZAVO Simulator");
    // Ends the server in order, as a program does: its clients are told through the region.
    void stopServer() { server_.reset(); }
    ZavoServer& server() { return *server_; }
    SharedRegion& region() { return *server_->region(); }
    // Holds the request loop (the test stands in for it, or keeps the records still while
    // it reads them) until resumeRequestLoop.
    void pauseRequestLoop() { pause_.emplace(*server_); }
    void resumeRequestLoop() { pause_.reset(); }
    // Posts a command for a slot that the test itself plays the client of (its event number
    // written) and waits for the slot's reply event; then `result`, or nothing when the
    // reply did not come.
    std::optional<int32_t> postRaw(ClientSlot& slot, int32_t command);

    // A server process of its own; prints "ready" once it serves.
    ChildProcess& serverProcess(std::vector<std::string> arguments = {});

    // Starts a test client process with the given steps; it inherits namespace and registry
    // root.
    ChildProcess& client(const std::string& name, std::vector<std::string> steps);
    // Runs a test client to its end and returns its output lines.
    std::vector<std::string> runClient(const std::string& name, std::vector<std::string> steps);
    // Two started clients whose outputs stay apart: a plays 0.25 on output 0, b 0.5 on
    // output 1. Both run until their input ends.
    std::pair<ChildProcess&, ChildProcess&> startTwoPlaying();

    // Runs a program to its end (or kills it after `timeoutMs`); its exit code is -1 when
    // killed or not started.
    using Run = ProgramRun;
    Run run(const std::string& program, const std::vector<std::string>& arguments,
            int timeoutMs = 20000) {
        return finishRun(launch(program, arguments), timeoutMs);
    }
    std::unique_ptr<ChildProcess> launch(const std::string& program,
                                         const std::vector<std::string>& arguments) {
        return ChildProcess::start(program, arguments);
    }

    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        return waitUntil(condition, timeoutMs);
    }
    bool waitForLog(const std::string& line, int timeoutMs = 10000) {
        return serverScene_.log().waitFor(line, timeoutMs);
    }
    int logCount(const std::string& line) { return serverScene_.log().count(line); }
    int logCountStartingWith(const std::string& prefix);
    std::vector<std::string> logLines() { return serverScene_.log().lines(); }
    std::string logText() { return serverScene_.log().text(); }

    // What reached the simulator's outputs: captureOutputs before the driver opens.
    std::string capturePath() const { return (settingsDir() / "capture.wav").string(); }
    std::string statsPath() const { return (settingsDir() / "stats.txt").string(); }
    void captureOutputs() {
        setSetting("capture", capturePath());
        setSetting("stats", statsPath());
    }
    // Frames of the capture, channel-interleaved (complete after the driver's last stop).
    std::vector<float> readCapture(int& channels);
    int64_t statistic(const std::string& name);

private:
    ServerScene serverScene_{"server-test"};
    const ServerRole role_;
    std::unique_ptr<ZavoServer> server_;
    std::optional<ZavoServer::RequestLoopPause> pause_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::vector<std::unique_ptr<ChildProcess>> servers_;
};

// The next line of `child` that starts with `prefix`, or "(nothing)" on time-out.
std::string expectLine(ChildProcess& child, const std::string& prefix, int timeoutMs = 10000);

// Reads a server process's lines ("<ms> <text>") until one whose text starts with `text`;
// its time stamp (CLOCK_MONOTONIC, ms), or -1 on time-out.
int64_t expectServerLine(ChildProcess& server, const std::string& text, int timeoutMs = 10000);

int64_t monotonicMs();

}  // namespace zavo::test
