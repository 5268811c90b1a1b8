/*
 * Provides test support for the simulator driver. TempRegistry creates a temporary directory,
 * exports it as ZAVO_REGISTRY_ROOT for the simulator's settings, and removes it on destruction.
 * DriverRef creates a simulator instance through the plug-in loader and releases it. RecordingHost
 * installs static callbacks that forward to the most recently built host, and it records cycles,
 * rate changes and messages under one mutex. The polling helpers wait for cycles or result lines
 * until a timeout, and statValue reads "name value" pairs from the statistics text.
 */
#include "tests/plugins/simulator_fixture.h"

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/plugin_loader.h"

namespace zavo::test {

namespace {

// Callbacks carry no user pointer, so they reach the recorder through this pointer. Only one
// RecordingHost can receive calls at a time.
RecordingHost* currentHost = nullptr;

}  // namespace

// The high word moves up 32 bits; for example, high 1 and low 2 give 4294967298.
uint64_t wideValue(const WideValue& v) {
    return (uint64_t{v.high} << 32) | v.low;
}

TempRegistry::TempRegistry() {
    std::string pattern = (std::filesystem::temp_directory_path() / "zavo-sim-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in pattern itself, so pattern then names the directory it
    // created.
    char* made = mkdtemp(pattern.data());
    EXPECT_NE(made, nullptr);
    root_ = pattern;
    setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
}

TempRegistry::~TempRegistry() {
    unsetenv("ZAVO_REGISTRY_ROOT");
    std::error_code ignored;
    // The error_code overload is used so that a failed removal does not throw from the destructor.
    std::filesystem::remove_all(root_, ignored);
}

// The directories are created on every call, so set and callers can write files without a separate
// setup step.
std::string TempRegistry::settingsDir(const std::string& classKey) {
    std::string dir = root_ + "/clsid/" + classKey + "/Settings";
    std::filesystem::create_directories(dir);
    return dir;
}

void TempRegistry::set(const std::string& name, const std::string& value,
                       const std::string& classKey) {
    // Each setting is a file named after the value, holding the value and a newline.
    std::ofstream(settingsDir(classKey) + "/" + name) << value << "\n";
}

int32_t createSimulator(ZavoDriver** driver, const ZavoClassId& id) {
    void* object = nullptr;
    int32_t result = createPluginInstance(ZAVO_SIMULATOR_LIBRARY, &id, &id, &object);
    *driver = static_cast<ZavoDriver*>(object);
    return result;
}

DriverRef::DriverRef(const ZavoClassId& id) {
    int32_t result = createSimulator(&driver_, id);
    EXPECT_EQ(result, 0);
}

// Nulling after release lets reset be called again, or after a failed creation, without a second
// release.
void DriverRef::reset() {
    if (driver_ != nullptr) driver_->release();
    driver_ = nullptr;
}

RecordingHost::RecordingHost(ZavoDriver* driver) : driver_(driver) {
    callbacks_.onBufferSwitch = &RecordingHost::bufferSwitch;
    callbacks_.onSampleRateChanged = &RecordingHost::sampleRateChanged;
    callbacks_.onDriverMessage = &RecordingHost::driverMessage;
    callbacks_.onBufferSwitchTimeInfo = &RecordingHost::bufferSwitchTimeInfo;
    currentHost = this;
}

RecordingHost::~RecordingHost() {
    currentHost = nullptr;
}

// The hook and outputReady run before the lock is taken, so a hook that sleeps does not hold up
// cycleCount and the other readers.
void RecordingHost::record(const SeenCycle& cycle) {
    if (onCycle) onCycle(cycle.index);
    if (callOutputReady) driver_->outputReady();
    std::lock_guard lock(mutex_);
    cycles_.push_back(cycle);
}

void RecordingHost::bufferSwitch(int32_t index, int32_t flag) {
    SeenCycle cycle;
    cycle.index = index;
    cycle.switchFlag = flag;
    WideValue position{}, stamp{};
    // The plain form asks the driver for position and stamp during the switch and keeps the call's
    // result.
    cycle.positionResult = currentHost->driver_->getSamplePosition(&position, &stamp);
    cycle.position = wideValue(position);
    cycle.stamp = wideValue(stamp);
    currentHost->record(cycle);
}

TimeInfoRecord* RecordingHost::bufferSwitchTimeInfo(TimeInfoRecord* time, int32_t index,
                                                    int32_t flag) {
    SeenCycle cycle;
    cycle.index = index;
    cycle.switchFlag = flag;
    cycle.timeInfoForm = true;
    cycle.position = wideValue(time->samplePosition);
    cycle.stamp = wideValue(time->systemTime);
    // The rate is read from the first eight bytes of driverData, where timeRecord places it.
    std::memcpy(&cycle.driverRate, time->driverData, sizeof cycle.driverRate);
    currentHost->record(cycle);
    return time;
}

void RecordingHost::sampleRateChanged(double rate) {
    std::lock_guard lock(currentHost->mutex_);
    currentHost->rates_.push_back(rate);
}

int32_t RecordingHost::driverMessage(int32_t selector, int32_t value, void*, double*) {
    std::lock_guard lock(currentHost->mutex_);
    currentHost->messages_.emplace_back(selector, value);
    // With messageAnswerBase at 1000, selector 5 and value 2 answer 1052, which is what the
    // control tests expect in control.result.
    return selector * 10 + value + currentHost->messageAnswerBase.load();
}

size_t RecordingHost::cycleCount() const {
    std::lock_guard lock(mutex_);
    return cycles_.size();
}

std::vector<SeenCycle> RecordingHost::cycles() const {
    std::lock_guard lock(mutex_);
    return cycles_;
}

std::vector<std::pair<int32_t, int32_t>> RecordingHost::messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
}

std::vector<double> RecordingHost::rateChanges() const {
    std::lock_guard lock(mutex_);
    return rates_;
}

// Polls every 2 ms and returns true at once if enough cycles are already recorded; false only
// after the deadline passes.
bool RecordingHost::waitForCycles(size_t count, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (cycleCount() < count) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Counts newline characters. On timeout it still returns whatever text exists, so callers'
// comparisons report what was missing.
std::string waitForLines(const std::string& path, size_t lines, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::string text = readFile(path);
        size_t count = 0;
        for (char c : text) count += c == '\n' ? 1 : 0;
        if (count >= lines || std::chrono::steady_clock::now() > end) return text;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Reads whitespace-separated name and integer pairs and stops at the first pair that fails to
// parse. It returns -1 when the name is not found.
int64_t statValue(const std::string& stats, const std::string& name) {
    std::istringstream lines(stats);
    std::string key;
    int64_t value;
    while (lines >> key >> value)
        if (key == name) return value;
    return -1;
}

}  // namespace zavo::test
