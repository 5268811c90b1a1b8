#pragma once
// A real server in the test process on a temporary registry root with its own object
// namespace; the programs under test are real processes started beside it. Drivers are
// registered the way their installers do it: keys under <root>/software/zavo and
// <root>/clsid/{id}.

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/log.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/simulator_class_id.h"

namespace zavo::test {

inline constexpr const char* kSimulatorClass = kSimulatorClassText;

class ServerHarness : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        ns_ = "dev" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        ::setenv("ZAVO_NAMESPACE", ns_.c_str(), 1);
        char pattern[] = "/tmp/zavo-device-test-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        ::setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
        // Clients find a running server through the instance lock.
        acquireInstanceLock(kInstanceLockName);
        setLogHandler(&ServerHarness::capture, this);
    }

    void TearDown() override {
        server_.reset();
        setLogHandler(nullptr, nullptr);
        removeSharedObjects();
        std::filesystem::remove_all(root_);
    }

    const std::string& root() const { return root_; }
    std::string scratch(const std::string& name) const { return root_ + "/" + name; }

    void registerDriver(const std::string& name, const std::string& classId,
                        const std::string& library) {
        namespace fs = std::filesystem;
        const fs::path key = fs::path(root_) / "software" / "zavo" / name;
        fs::create_directories(key);
        std::ofstream(key / "clsid") << classId << "\n";
        std::ofstream(key / "description") << name << "\n";
        const fs::path server = fs::path(root_) / "clsid" / classId / "InprocServer32";
        fs::create_directories(server);
        std::ofstream(server / "@") << library << "\n";
    }
    std::filesystem::path settingsDir(const std::string& classId) const {
        return std::filesystem::path(root_) / "clsid" / classId / "Settings";
    }
    void setSetting(const std::string& classId, const std::string& name, const std::string& value) {
        std::filesystem::create_directories(settingsDir(classId));
        std::ofstream(settingsDir(classId) / name) << value << "\n";
    }

    void startServer(const std::string& driver) {
        server_ = std::make_unique<ZavoServer>(driver.c_str(), 0);
    }
    ZavoServer& server() { return *server_; }
    SharedRegion& region() { return *server_->region(); }

    // Runs a program to its end (or kills it after `timeoutMs`); its exit code, -1 when
    // killed or not started.
    struct Run {
        int exitCode = -1;
        std::string out;
        std::string err;
    };
    Run run(const std::string& program, const std::vector<std::string>& arguments,
            int timeoutMs = 20000) {
        Run result;
        auto child = ChildProcess::start(program, arguments);
        if (!child) return result;
        child->wait(timeoutMs);
        result.exitCode = child->ended() ? child->exitCode() : -1;
        result.out = child->output();
        result.err = child->errorOutput();
        return result;
    }
    std::unique_ptr<ChildProcess> launch(const std::string& program,
                                         const std::vector<std::string>& arguments) {
        return ChildProcess::start(program, arguments);
    }

    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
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
    std::string logText() {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::string text;
        for (const std::string& l : log_) text += l + "\n";
        return text;
    }

private:
    static bool capture(const char* text, void* context) {
        auto* self = static_cast<ServerHarness*>(context);
        std::lock_guard<std::mutex> lock(self->logMutex_);
        self->log_.emplace_back(text);
        return true;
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
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

}  // namespace zavo::test
