#pragma once
// A real server in the test process, on the bundled simulator registered in a temporary
// registry root, with its own object namespace; clients are real processes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"
#include "tests/support/simulator_class_id.h"

namespace zavo::test {


class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        ns_ = "srv" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        ::setenv("ZAVO_NAMESPACE", ns_.c_str(), 1);
        char pattern[] = "/tmp/zavo-server-test-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
        // Failed sets and waits are written below the scratch root, not the user's home.
        ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
        registerSimulator();
        if (serverAtSetUp_) takeServerRole();
    }

    void TearDown() override {
        clients_.clear();
        pause_.reset();
        server_.reset();
        setLogHandler(nullptr, nullptr);
        removeSharedObjects();
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path settingsDir() const {
        return std::filesystem::path(root_) / "clsid" / kSimulatorClassText / "Settings";
    }
    void setSetting(const std::string& name, const std::string& value) {
        std::filesystem::create_directories(settingsDir());
        std::ofstream(settingsDir() / name) << value << "\n";
    }

    // The server in this process.
    ZavoServer& startServer(const char* driver = "ZAVO Simulator") {
        takeServerRole();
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
        clients_.push_back(std::make_unique<ChildProcess>(argv));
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
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!condition()) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    bool waitForLog(const std::string& line, int timeoutMs = 10000) {
        return waitFor([&] { return logCount(line) > 0; }, timeoutMs);
    }
    int logCount(const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex_);
        int n = 0;
        for (const std::string& l : log_) n += l == line;
        return n;
    }
    std::vector<std::string> logLines() {
        std::lock_guard<std::mutex> lock(logMutex_);
        return log_;
    }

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
    int64_t statistic(const std::string& name) {
        std::ifstream in(statsPath());
        std::string key;
        int64_t value = 0;
        while (in >> key >> value)
            if (key == name) return value;
        return -1;
    }

    // The names of this test's objects in /dev/shm.
    std::vector<std::string> sharedObjectFiles() const {
        std::vector<std::string> files;
        const std::string prefix = "zavo." + std::to_string(::getuid()) + "." + ns_ + ".";
        if (DIR* dir = ::opendir("/dev/shm")) {
            while (dirent* e = ::readdir(dir))
                if (std::string(e->d_name).rfind(prefix, 0) == 0)
                    files.push_back(std::string("/dev/shm/") + e->d_name);
            ::closedir(dir);
        }
        return files;
    }

    // Off in fixtures whose tests run servers in processes of their own: this process then
    // takes the instance lock only when it starts a server itself.
    bool serverAtSetUp_ = true;
    std::string ns_;
    std::string root_;
    std::unique_ptr<ZavoServer> server_;
    std::optional<ZavoServer::RequestLoopPause> pause_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;

private:
    // Clients look for a running server through the instance lock; the log is captured.
    void takeServerRole() {
        if (serverRole_) return;
        serverRole_ = true;
        acquireInstanceLock(kInstanceLockName);
        setLogHandler(&ServerFixture::capture, this);
    }

    static bool capture(const char* text, void* context) {
        auto* self = static_cast<ServerFixture*>(context);
        std::lock_guard<std::mutex> lock(self->logMutex_);
        self->log_.emplace_back(text);
        return true;
    }

    void registerSimulator() {
        namespace fs = std::filesystem;
        const fs::path key = fs::path(root_) / "software" / "zavo" / "ZAVO Simulator";
        fs::create_directories(key);
        std::ofstream(key / "clsid") << kSimulatorClassText << "\n";
        std::ofstream(key / "description") << "ZAVO Simulator\n";
        const fs::path server = fs::path(root_) / "clsid" / kSimulatorClassText / "InprocServer32";
        fs::create_directories(server);
        std::ofstream(server / "@") << ZAVO_SIMULATOR_LIBRARY << "\n";
    }

    void removeSharedObjects() {
        for (const std::string& file : sharedObjectFiles()) ::unlink(file.c_str());
    }

    bool serverRole_ = false;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

}  // namespace zavo::test
