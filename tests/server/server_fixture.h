#pragma once
// A real server in the test process, on the bundled simulator registered in a temporary
// registry root, with its own object namespace; clients are real processes.

#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/server_scene.h"
#include "tests/support/statistics_file.h"

namespace zavo::test {

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        serverScene_.registerSimulator();
        if (serverAtSetUp_) serverScene_.takeServerRole();
    }

    // The scene goes with the fixture, after the server and the clients.
    void TearDown() override {
        clients_.clear();
        pause_.reset();
        server_.reset();
    }

    std::filesystem::path settingsDir() const { return serverScene_.settingsDir(); }
    void setSetting(const std::string& name, const std::string& value) {
        serverScene_.setSetting(name, value);
    }

    // The server in this process.
    ZavoServer& startServer(const char* driver = "ZAVO Simulator") {
        serverScene_.takeServerRole();
        server_ = std::make_unique<ZavoServer>(driver, 0);
        return *server_;
    }
    ZavoServer& server() { return *server_; }
    SharedRegion& region() { return *server_->region(); }
    // Holds the request loop (the test stands in for it, or keeps the records still while
    // it reads them) until resumeRequestLoop.
    void pauseRequestLoop() { pause_.emplace(*server_); }
    void resumeRequestLoop() { pause_.reset(); }

    // Starts a client process with the given steps; it inherits namespace and registry root.
    ChildProcess& client(const std::string& name, std::vector<std::string> steps) {
        std::vector<std::string> argv = {ZAVO_TEST_CLIENT, "--name", name, "--no-start"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        clients_.push_back(std::make_unique<ChildProcess>(argv, ChildOptions::conversation()));
        return *clients_.back();
    }
    // Runs a client to its end and returns its output lines.
    std::vector<std::string> runClient(const std::string& name, std::vector<std::string> steps) {
        ChildProcess& c = client(name, std::move(steps));
        while (c.readLine(10000)) {
        }
        c.wait();
        return c.lines();
    }

    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        return waitUntil(condition, timeoutMs);
    }
    bool waitForLog(const std::string& line, int timeoutMs = 10000) {
        return serverScene_.log().waitFor(line, timeoutMs);
    }
    int logCount(const std::string& line) { return serverScene_.log().count(line); }
    std::vector<std::string> logLines() { return serverScene_.log().lines(); }

    // What reached the simulator's outputs: setting `capture` before the driver opens.
    std::string capturePath() const { return (settingsDir() / "capture.wav").string(); }
    std::string statsPath() const { return (settingsDir() / "stats.txt").string(); }
    void captureOutputs() {
        setSetting("capture", capturePath());
        setSetting("stats", statsPath());
    }
    // Frames of the capture, channel-interleaved (complete after the driver's last stop).
    std::vector<float> readCapture(int& channels) {
        SF_INFO info{};
        SNDFILE* file = sf_open(capturePath().c_str(), SFM_READ, &info);
        channels = info.channels;
        std::vector<float> frames;
        if (file == nullptr) return frames;
        frames.resize(static_cast<size_t>(info.frames) * info.channels);
        sf_readf_float(file, frames.data(), info.frames);
        sf_close(file);
        return frames;
    }
    int64_t statistic(const std::string& name) { return readStatistic(statsPath(), name); }

    // The names of this test's objects in /dev/shm.
    std::vector<std::string> sharedObjectFiles() const { return serverScene_.sharedObjectFiles(); }

    // Off in fixtures whose tests run servers in processes of their own: this process then
    // takes the instance lock only when it starts a server itself.
    bool serverAtSetUp_ = true;
    ServerScene serverScene_{"server-test"};
    std::unique_ptr<ZavoServer> server_;
    std::optional<ZavoServer::RequestLoopPause> pause_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
};

}  // namespace zavo::test
