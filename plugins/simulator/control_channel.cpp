// The control channel: commands that a test drops into the Settings value `control` make the
// simulator call the host the way a real device would on its own initiative. The answers go
// to the Settings value `control.result`. Also the statistics file.

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <sstream>
#include <vector>

#include "plugins/common/driver_settings.h"
#include "plugins/simulator/control_watch.h"
#include "plugins/simulator/simulator_driver.h"

namespace zavo::simulator {

namespace {

constexpr auto kStatsInterval = std::chrono::seconds(1);

// Commands are a few short lines; a bigger file is refused rather than held in memory.
constexpr size_t kMaxControlBytes = 64 * 1024;
// What the command reader takes for blanks around and between words.
constexpr const char* kBlanks = " \t\r\f\v";

void appendLine(const std::string& path, const std::string& line) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // One write per line keeps lines whole for a reader polling the file.
    ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

template <typename T>
bool parseWord(const std::string& word, T& value) {
    auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    return ec == std::errc() && ptr == word.data() + word.size();
}

std::string formatRate(double rate) {
    char text[64];
    auto [ptr, ec] = std::to_chars(text, text + sizeof text, rate);
    return ec == std::errc() ? std::string(text, ptr) : std::string("?");
}

}  // namespace

void SimulatorDriver::startControl() {
    std::lock_guard lock(controlMutex_);
    if (controlStarted_) return;
    controlStop_ = false;
    try {
        controlWatch_ = std::make_unique<ControlWatch>(config_.settingsDir, "control");
        controlThread_ = std::thread(&SimulatorDriver::runControl, this);
        controlStarted_ = true;
    } catch (...) {
        // Without the thread the device still works; only the test hooks are missing.
        controlWatch_.reset();
    }
}

void SimulatorDriver::stopControl() {
    {
        std::lock_guard lock(controlMutex_);
        if (!controlStarted_) return;
        controlStop_ = true;
        controlStarted_ = false;
    }
    controlWatch_->wake();
    if (controlThread_.joinable()) controlThread_.join();
    controlWatch_.reset();
}

void SimulatorDriver::runControl() {
    using Clock = std::chrono::steady_clock;
    auto nextStats = Clock::now() + kStatsInterval;
    for (;;) {
        {
            std::lock_guard lock(controlMutex_);
            if (controlStop_) return;
        }
        pollControlFile();
        const auto now = Clock::now();
        if (now >= nextStats) {
            if (running_.load()) writeStats();
            nextStats = now + kStatsInterval;
        }
        // Woken by a command file, by stopControl, or when the statistics are due.
        controlWatch_->wait(std::chrono::ceil<std::chrono::milliseconds>(nextStats - now));
    }
}

void SimulatorDriver::pollControlFile() {
    const std::string control = config_.settingsDir + "/control";
    const std::string taken = config_.settingsDir + "/control.taken";
    // Taking the file by renaming it leaves a command file written meanwhile for the next look.
    if (std::rename(control.c_str(), taken.c_str()) != 0) return;
    bool cut = false;
    const auto text = plugin::readRegularFile(taken, kMaxControlBytes, &cut);
    std::remove(taken.c_str());
    const std::string result = config_.settingsDir + "/control.result";
    if (!text || cut) {
        appendLine(result, std::string("(control) -> ") +
                               (text ? "refused: over 64 KiB" : "refused: not a readable file") +
                               "\n");
        return;
    }

    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t begin = line.find_first_not_of(kBlanks);
        if (begin == std::string::npos) continue;
        line = line.substr(begin, line.find_last_not_of(kBlanks) - begin + 1);
        std::string answer = executeCommand(line);
        appendLine(result, line + " -> " + answer + "\n");
    }
}

std::string SimulatorDriver::executeCommand(const std::string& line) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string word; words >> word;) w.push_back(word);
    if (w.empty()) return "unknown command";

    // The host's entry points are called without any lock held: the host may call back in.
    const std::optional<DriverCallbacks> current = host_.current();
    const bool present = current.has_value();
    const DriverCallbacks host = current.value_or(DriverCallbacks{});
    if (w[0] == "reset") {
        if (w.size() != 1) return "bad arguments";
        if (!present || host.onDriverMessage == nullptr) return "no host";
        return std::to_string(host.onDriverMessage(kMessageResetRequest, 0, nullptr, nullptr));
    }
    if (w[0] == "rate") {
        double rate = 0;
        if (w.size() != 2 || !parseWord(w[1], rate) || !rateInRange(rate)) return "bad arguments";
        if (!present) return "no host";
        rate_.store(rate);
        if (host.onSampleRateChanged != nullptr) host.onSampleRateChanged(rate);
        return "done";
    }
    if (w[0] == "message") {
        int32_t selector = 0, value = 0;
        if (w.size() != 3 || !parseWord(w[1], selector) || !parseWord(w[2], value))
            return "bad arguments";
        if (!present || host.onDriverMessage == nullptr) return "no host";
        return std::to_string(host.onDriverMessage(selector, value, nullptr, nullptr));
    }
    return "unknown command";
}

void SimulatorDriver::writeStats() {
    if (config_.stats.empty()) return;
    std::lock_guard lock(statsMutex_);
    WideValue position, stamp;
    getSamplePosition(&position, &stamp);
    std::ostringstream text;
    text << "cycles " << cycles_.load() << "\n"
         << "late " << lateCycles_.load() << "\n"
         << "overran " << overranCycles_.load() << "\n"
         << "skipped " << skippedCycles_.load() << "\n"
         << "notices " << notices_.load() << "\n"
         << "position " << ((uint64_t{position.high} << 32) | position.low) << "\n"
         << "rate " << formatRate(rate_.load()) << "\n"
         << "running " << (running_.load() ? 1 : 0) << "\n";
    // Written aside and renamed, so a reader never sees half a file.
    const std::string aside = config_.stats + ".tmp";
    FILE* file = std::fopen(aside.c_str(), "wb");
    if (file == nullptr) return;
    std::string content = text.str();
    bool ok = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    ok = std::fclose(file) == 0 && ok;
    if (ok) std::rename(aside.c_str(), config_.stats.c_str());
}

}  // namespace zavo::simulator
