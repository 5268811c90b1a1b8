/*
 * Builds the scratch world a hosted server stands on: a fresh temporary directory, set as registry
 * root and state home through scoped environment variables. Drivers are registered as small
 * one-line files under that directory, and the simulator is driven through a file-based control
 * channel. A log capture stores each line with its steady-clock time under a mutex. takeServerRole
 * takes the instance lock and then installs the capture as the process log handler. The destructor
 * removes the directory again.
 */
#include "tests/support/server_scene.h"

#include <stdlib.h>

#include <chrono>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/instance_lock.h"
#include "platform/log.h"
#include "protocol/protocol.h"

namespace zavo::test {
namespace {

int64_t steadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::filesystem::path makeRoot(const std::string& word) {
    std::error_code error;
    std::string pattern =
        (std::filesystem::temp_directory_path(error) / ("zavo-" + word + "-XXXXXX")).string();
    // mkdtemp fills in the six X's inside pattern's own buffer, so pattern is then the path of the
    // directory it created.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot create a scratch directory like " + pattern);
    }
    return pattern;
}

}  // namespace

bool waitUntil(const std::function<bool()>& condition, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is checked before the deadline, so even a timeout of 0 reports a condition
    // that already holds; otherwise it is polled every 5 ms.
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

LogCapture::~LogCapture() {
    // Only a started capture clears the handler, so an unused one leaves another handler in place.
    if (started_) setLogHandler(nullptr, nullptr);
}

void LogCapture::start() {
    started_ = true;
    setLogHandler(&LogCapture::keep, this);
}

bool LogCapture::keep(const char* text, void* context) {
    auto* self = static_cast<LogCapture*>(context);
    // The time is taken before the lock, so waiting for the mutex does not delay the stamp.
    const int64_t at = steadyNowNs();
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->lines_.emplace_back(at, text);
    return true;
}

int LogCapture::count(const std::string& line) const {
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (const auto& entry : lines_) n += entry.second == line;
    return n;
}

bool LogCapture::waitFor(const std::string& line, int timeoutMs) const {
    return waitUntil([&] { return count(line) > 0; }, timeoutMs);
}

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const auto& entry : lines_) out.push_back(entry.second);
    return out;
}

std::string LogCapture::text() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string out;
    for (const auto& entry : lines_) out += entry.second + "\n";
    return out;
}

int64_t LogCapture::timeOf(const std::string& line, int64_t sinceNs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    // lines_ is in the order lines arrived, so the first match at or after sinceNs is the earliest
    // one.
    for (const auto& [at, text] : lines_)
        if (at >= sinceNs && text == line) return at;
    return -1;
}

ServerScene::ServerScene(const std::string& word) : root_(makeRoot(word)) {
    // These variables are restored only after the destructor's body has removed the root, since
    // members are destroyed after it.
    registryRoot_.emplace("ZAVO_REGISTRY_ROOT", root_.c_str());
    // Failed sets and waits are written below the scratch root, not the user's home.
    stateHome_.emplace("XDG_STATE_HOME", (root_ / "state").c_str());
    std::filesystem::create_directories(root_ / "software" / "zavo");
}

ServerScene::~ServerScene() {
    std::error_code error;
    // The error_code form reports failure instead of throwing out of the destructor.
    std::filesystem::remove_all(root_, error);
}

void ServerScene::registerDriver(const std::string& key, const std::string& classId,
                                 const std::string& library, const std::string& description) const {
    namespace fs = std::filesystem;
    const fs::path driverKey = root_ / "software" / "zavo" / key;
    fs::create_directories(driverKey);
    // For key "ZAVO Simulator", this writes <root>/software/zavo/ZAVO Simulator/clsid holding the
    // class id, then <root>/clsid/{id}/InprocServer32/@ holding the library path; existing files
    // are overwritten.
    std::ofstream(driverKey / "clsid") << classId << "\n";
    std::ofstream(driverKey / "description") << (description.empty() ? key : description) << "\n";
    const fs::path server = root_ / "clsid" / classId / "InprocServer32";
    fs::create_directories(server);
    std::ofstream(server / "@") << library << "\n";
}

void ServerScene::registerSimulator(const std::string& description) const {
    registerDriver("ZAVO Simulator", kSimulatorClassText, simulatorLibrary(), description);
}

std::filesystem::path ServerScene::settingsDir(const std::string& classId) const {
    return root_ / "clsid" / classId / "Settings";
}

std::string simulatorControl(const std::filesystem::path& settings, const std::string& command) {
    const auto result = settings / "control.result";
    std::filesystem::create_directories(settings);
    // The old result is removed first, so an answer left from an earlier command is not taken as
    // this one's.
    std::filesystem::remove(result);
    std::ofstream(settings / "control.new") << command << "\n";
    // Renamed into place, so that the control thread never reads half a command.
    std::filesystem::rename(settings / "control.new", settings / "control");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(result);
        // Polled every 10 ms; the first line of the result file is the answer.
        if (std::getline(in, line)) return line;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(nothing)";
}

void ServerScene::takeServerRole() {
    // The flag makes a second call do nothing, so the lock is taken and the handler installed at
    // most once.
    if (serverRole_) return;
    serverRole_ = true;
    acquireInstanceLock(kInstanceLockName);
    log_.start();
}

const char* simulatorLibrary() {
    return ZAVO_SIMULATOR_LIBRARY;
}

}  // namespace zavo::test
