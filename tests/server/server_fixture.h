#pragma once
// A real server in the test process, on the bundled simulator registered in a temporary
// registry root, with its own object namespace; clients are real processes.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "server/protocol.h"
#include "server/zavo_server.h"

namespace zavo::test {

inline constexpr char kSimulatorClassId[] = "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}";

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        ns_ = "srv" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        ::setenv("ZAVO_NAMESPACE", ns_.c_str(), 1);
        char pattern[] = "/tmp/zavo-server-test-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
        registerSimulator();
        // Clients look for a running server through the instance lock.
        acquireInstanceLock(kInstanceLockName);
        setLogHandler(&ServerFixture::capture, this);
    }

    void TearDown() override {
        clients_.clear();
        server_.reset();
        setLogHandler(nullptr, nullptr);
        removeSharedObjects();
        std::filesystem::remove_all(root_);
    }

    std::filesystem::path settingsDir() const {
        return std::filesystem::path(root_) / "clsid" / kSimulatorClassId / "Settings";
    }
    void setSetting(const std::string& name, const std::string& value) {
        std::filesystem::create_directories(settingsDir());
        std::ofstream(settingsDir() / name) << value << "\n";
    }

    void startServer(const char* driver = "ZAVO Simulator") {
        server_ = std::make_unique<ZavoServer>(driver, 0);
    }
    ZavoServer& server() { return *server_; }
    SharedRegion& region() { return *server_->region(); }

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

private:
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
        std::ofstream(key / "clsid") << kSimulatorClassId << "\n";
        std::ofstream(key / "description") << "ZAVO Simulator\n";
        const fs::path server = fs::path(root_) / "clsid" / kSimulatorClassId / "InprocServer32";
        fs::create_directories(server);
        std::ofstream(server / "@") << ZAVO_SIMULATOR_LIBRARY << "\n";
    }

    void removeSharedObjects() {
        const std::string prefix = "zavo." + std::to_string(::getuid()) + "." + ns_ + ".";
        if (DIR* dir = ::opendir("/dev/shm")) {
            while (dirent* e = ::readdir(dir))
                if (std::string(e->d_name).rfind(prefix, 0) == 0)
                    ::unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
            ::closedir(dir);
        }
    }

    std::string ns_;
    std::string root_;
    std::unique_ptr<ZavoServer> server_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

}  // namespace zavo::test
