#pragma once
// What the simulator tests share: a private registry root, the simulator created through the
// plug-in loader, and a host that records every call the simulator makes into it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "drivers/zavo_driver.h"
#include "tests/support/simulator_class_id.h"

namespace zavo::test {

uint64_t wideValue(const WideValue& v);

// A registry root in a fresh temporary directory, set as ZAVO_REGISTRY_ROOT for its lifetime.
class TempRegistry {
public:
    TempRegistry();
    ~TempRegistry();
    const std::string& root() const { return root_; }
    // <root>/clsid/<classKey>/Settings, created on first use.
    std::string settingsDir(const std::string& classKey = kSimulatorClassText);
    void set(const std::string& name, const std::string& value,
             const std::string& classKey = kSimulatorClassText);
    std::string scratchPath(const std::string& name) const { return root_ + "/" + name; }

private:
    std::string root_;
};

// Creates a simulator object through the project's loader; the result code of the loader.
int32_t createSimulator(ZavoDriver** driver, const ZavoClassId& id = kSimulatorClassId);

// Owns one reference of a driver object.
class DriverRef {
public:
    explicit DriverRef(const ZavoClassId& id = kSimulatorClassId);
    DriverRef(const DriverRef&) = delete;
    DriverRef& operator=(const DriverRef&) = delete;
    ~DriverRef() { reset(); }
    ZavoDriver* operator->() const { return driver_; }
    ZavoDriver* get() const { return driver_; }
    void reset();

private:
    ZavoDriver* driver_ = nullptr;
};

// One buffer switch as the host saw it.
struct SeenCycle {
    int32_t index = 0;
    int32_t switchFlag = 0;
    bool timeInfoForm = false;
    uint64_t position = 0;
    uint64_t stamp = 0;
    int32_t positionResult = 0;  // plain form: result of getSamplePosition in the callback
    double driverRate = 0;       // time-info form: the rate in the driver's part of the record
};

// The host side of the callbacks. The callbacks are plain functions, so one host exists at a
// time. `onCycle` runs on the simulator's clock thread inside every buffer switch.
class RecordingHost {
public:
    explicit RecordingHost(ZavoDriver* driver);
    ~RecordingHost();
    RecordingHost(const RecordingHost&) = delete;
    RecordingHost& operator=(const RecordingHost&) = delete;

    const DriverCallbacks* callbacks() const { return &callbacks_; }

    std::function<void(int32_t half)> onCycle;
    bool callOutputReady = false;  // call the driver's outputReady() after every switch
    std::atomic<int32_t> messageAnswerBase{1000};  // answers selector * 10 + value + base

    size_t cycleCount() const;
    std::vector<SeenCycle> cycles() const;
    std::vector<std::pair<int32_t, int32_t>> messages() const;
    std::vector<double> rateChanges() const;
    // Waits (generously) until at least `count` cycles were seen.
    bool waitForCycles(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    static void bufferSwitch(int32_t index, int32_t flag);
    static void sampleRateChanged(double rate);
    static int32_t driverMessage(int32_t selector, int32_t value, void*, double*);
    static TimeInfoRecord* bufferSwitchTimeInfo(TimeInfoRecord* time, int32_t index, int32_t flag);

private:
    void record(const SeenCycle& cycle);

    ZavoDriver* driver_;
    DriverCallbacks callbacks_{};
    mutable std::mutex mutex_;
    std::vector<SeenCycle> cycles_;
    std::vector<std::pair<int32_t, int32_t>> messages_;
    std::vector<double> rates_;
};

// Text of a file, empty when it doesn't exist.
std::string readFile(const std::string& path);
// Polls until `path` holds at least `lines` lines; the text it holds then.
std::string waitForLines(const std::string& path, size_t lines,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5));
// One "name value" line of a statistics file, or -1.
int64_t statValue(const std::string& stats, const std::string& name);

}  // namespace zavo::test
