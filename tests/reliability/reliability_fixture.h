#pragma once
// Faults with real processes: the bundled simulator registered in a temporary registry root,
// a private object namespace per test, client processes through the client library, and the
// server either in this process or as a process of its own (to be killed).

#include <dirent.h>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include "server/protocol.h"
#include "server/zavo_server.h"
#include "tests/server/child_process.h"

namespace zavo::test {

inline constexpr char kSimulatorClassId[] = "{2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}";

class ReliabilityFixture : public ::testing::Test {
protected:
    void SetUp() override {
        static int counter = 0;
        ns_ = "rel" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
        ::setenv("ZAVO_NAMESPACE", ns_.c_str(), 1);
        char pattern[] = "/tmp/zavo-reliability-XXXXXX";
        root_ = ::mkdtemp(pattern);
        ::setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
        namespace fs = std::filesystem;
        const fs::path key = fs::path(root_) / "software" / "zavo" / "ZAVO Simulator";
        fs::create_directories(key);
        std::ofstream(key / "clsid") << kSimulatorClassId << "\n";
        std::ofstream(key / "description") << "ZAVO Simulator\n";
        const fs::path server = fs::path(root_) / "clsid" / kSimulatorClassId / "InprocServer32";
        fs::create_directories(server);
        std::ofstream(server / "@") << ZAVO_SIMULATOR_LIBRARY << "\n";
    }

    void TearDown() override {
        clients_.clear();
        servers_.clear();
        server_.reset();
        setLogHandler(nullptr, nullptr);
        removeSharedObjects();
        std::filesystem::remove_all(root_);
    }

    const std::string& objectNamespace() const { return ns_; }
    std::filesystem::path settingsDir() const {
        return std::filesystem::path(root_) / "clsid" / kSimulatorClassId / "Settings";
    }
    void setSetting(const std::string& name, const std::string& value) {
        std::filesystem::create_directories(settingsDir());
        std::ofstream(settingsDir() / name) << value << "\n";
    }
    void removeSetting(const std::string& name) { std::filesystem::remove(settingsDir() / name); }

    // The server in this process; clients find it through the instance lock taken here.
    ZavoServer& startServer(const char* driver = "ZAVO Simulator") {
        acquireInstanceLock(kInstanceLockName);
        setLogHandler(&ReliabilityFixture::capture, this);
        server_ = std::make_unique<ZavoServer>(driver, 0);
        return *server_;
    }
    ZavoServer& server() { return *server_; }
    SharedRegion& region() { return *server_->region(); }

    // A server process of its own; prints "ready" once it serves.
    ChildProcess& serverProcess(std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv = {ZAVO_RELIABILITY_SERVER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        servers_.push_back(std::make_unique<ChildProcess>(argv));
        return *servers_.back();
    }

    ChildProcess& client(const std::string& name, std::vector<std::string> steps) {
        std::vector<std::string> argv = {ZAVO_TEST_CLIENT, "--name", name, "--no-start"};
        argv.insert(argv.end(), steps.begin(), steps.end());
        clients_.push_back(std::make_unique<ChildProcess>(argv));
        return *clients_.back();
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
    int logCount(const std::string& line) {
        std::lock_guard<std::mutex> lock(logMutex_);
        int n = 0;
        for (const std::string& l : log_) n += l == line;
        return n;
    }
    int logCountStartingWith(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(logMutex_);
        int n = 0;
        for (const std::string& l : log_) n += l.rfind(prefix, 0) == 0;
        return n;
    }
    bool waitForLog(const std::string& line, int timeoutMs = 10000) {
        return waitFor([&] { return logCount(line) > 0; }, timeoutMs);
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
    // One command through the simulator's control channel; its answer line.
    std::string control(const std::string& command) {
        const auto result = settingsDir() / "control.result";
        std::filesystem::create_directories(settingsDir());
        std::filesystem::remove(result);
        std::ofstream(settingsDir() / "control.new") << command << "\n";
        std::filesystem::rename(settingsDir() / "control.new", settingsDir() / "control");
        std::string line;
        waitFor([&] {
            std::ifstream in(result);
            return static_cast<bool>(std::getline(in, line));
        });
        return line;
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

private:
    static bool capture(const char* text, void* context) {
        auto* self = static_cast<ReliabilityFixture*>(context);
        std::lock_guard<std::mutex> lock(self->logMutex_);
        self->log_.emplace_back(text);
        return true;
    }

    void removeSharedObjects() {
        for (const std::string& file : sharedObjectFiles()) ::unlink(file.c_str());
    }

    std::string ns_;
    std::string root_;
    std::unique_ptr<ZavoServer> server_;
    std::vector<std::unique_ptr<ChildProcess>> servers_;
    std::vector<std::unique_ptr<ChildProcess>> clients_;
    std::mutex logMutex_;
    std::vector<std::string> log_;
};

// The next line of `child` that starts with `prefix`, or "(nothing)" on time-out.
inline std::string expectLine(ChildProcess& child, const std::string& prefix,
                              int timeoutMs = 10000) {
    return child.expect(prefix, timeoutMs).value_or("(nothing)");
}

// Reads a server process's lines ("<ms> <text>") until one whose text starts with `text`;
// its time stamp (CLOCK_MONOTONIC, ms), or -1 on time-out.
inline int64_t expectServerLine(ChildProcess& server, const std::string& text,
                                int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return -1;
        const auto line = server.readLine(static_cast<int>(left));
        if (!line) return -1;
        const auto space = line->find(' ');
        if (space != std::string::npos && line->compare(space + 1, text.size(), text) == 0)
            return std::atoll(line->c_str());
    }
}

inline int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zavo::test
