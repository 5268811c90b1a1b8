#pragma once
// What a server hosted in a test or benchmark process stands on: an object namespace of its
// own, and a scratch directory that is the registry root (drivers registered the way their
// installers do it: keys under <root>/software/zavo and <root>/clsid/{id}), the home of the
// server's state files and the place for the test's own files. Once the process takes the
// server's role it holds the instance lock, so that clients find its server, and the log is
// captured. The scene takes everything away again: the namespace's shared objects, the root
// and the variables it set.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/scoped_environment.h"
#include "tests/support/simulator_class_id.h"
#include "tests/support/test_namespace.h"

namespace zavo::test {

// Polls `condition` every few milliseconds until it holds or `timeoutMs` pass; whether it
// held.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 10000);

// The log lines of this process from start() until destruction.
class LogCapture {
public:
    LogCapture() = default;
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Becomes the log handler.
    void start();

    // How many lines equal `line`.
    int count(const std::string& line) const;
    bool waitFor(const std::string& line, int timeoutMs = 10000) const;
    std::vector<std::string> lines() const;
    // Every line, each ended by a line feed.
    std::string text() const;
    // When the first line equal to `line` and logged at `sinceNs` or later came, or -1.
    // Steady clock in ns, which is CLOCK_MONOTONIC: the clock of the drivers' time stamps.
    int64_t timeOf(const std::string& line, int64_t sinceNs) const;

private:
    static bool keep(const char* text, void* context);

    bool started_ = false;
    mutable std::mutex mutex_;
    std::vector<std::pair<int64_t, std::string>> lines_;
};

// One command through the control channel of the simulator whose Settings directory is
// `settings`; its answer line, or "(nothing)" when none came within 10 s.
std::string simulatorControl(const std::filesystem::path& settings, const std::string& command);

class ServerScene {
public:
    // The root is <temp>/zavo-<word>-XXXXXX. Throws std::runtime_error when it can't be made.
    explicit ServerScene(const std::string& word);
    ~ServerScene();
    ServerScene(const ServerScene&) = delete;
    ServerScene& operator=(const ServerScene&) = delete;

    const std::string& objectNamespace() const { return namespace_.name(); }
    const std::filesystem::path& root() const { return root_; }
    // The paths of the namespace's objects in /dev/shm.
    std::vector<std::string> sharedObjectFiles() const { return namespace_.objectFiles(); }

    // A driver key; its description is the key's name unless given.
    void registerDriver(const std::string& key, const std::string& classId,
                        const std::string& library, const std::string& description = {}) const;
    // The bundled simulator, under the key "ZAVO Simulator".
    void registerSimulator(const std::string& description = {}) const;

    std::filesystem::path settingsDir(const std::string& classId = kSimulatorClassText) const;
    // One of a class's settings; a driver reads them when it is next opened.
    template <class Value>
    void setSetting(const std::string& name, const Value& value,
                    const std::string& classId = kSimulatorClassText) const {
        std::filesystem::create_directories(settingsDir(classId));
        std::ofstream(settingsDir(classId) / name) << value << "\n";
    }

    // One command through the simulator's control channel (see its README); its answer
    // line, or "(nothing)" when none came within 10 s.
    std::string simulatorControl(const std::string& command) const {
        return zavo::test::simulatorControl(settingsDir(), command);
    }

    // Takes the instance lock and starts capturing the log; the second call does nothing.
    // Apart from set-up because a test may run its servers as processes of their own.
    void takeServerRole();
    LogCapture& log() { return log_; }
    const LogCapture& log() const { return log_; }

private:
    ScopedNamespace namespace_;
    std::filesystem::path root_;
    std::optional<ScopedEnvironment> registryRoot_;
    std::optional<ScopedEnvironment> stateHome_;
    bool serverRole_ = false;
    LogCapture log_;
};

// The path of the bundled simulator's library.
const char* simulatorLibrary();

}  // namespace zavo::test
