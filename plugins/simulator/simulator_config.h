#pragma once
// The simulator's configuration: its Settings values, read once when an object is created.
// Each value is a file <root>/clsid/{id}/Settings/<name> holding text; names match without
// regard to case; a value that doesn't parse, or lies outside its range, counts as absent.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "drivers/setting_description.h"
#include "drivers/zavo_driver.h"
#include "plugins/common/driver_settings.h"

namespace zavo::simulator {

// {2A5F0C1E-7A10-4C3B-9E55-5A41564F5349}: always served, with or without a registry key.
inline constexpr ZavoClassId kDefaultClassId = {
    0x2A5F0C1E, 0x7A10, 0x4C3B, {0x9E, 0x55, 0x5A, 0x41, 0x56, 0x4F, 0x53, 0x49}};

enum class InputMode { silence, sine, ramp, loopback };

struct SimulatorConfig {
    std::string settingsDir;  // where the Settings values and the control files live
    std::string name = "ZAVO Simulator";
    int32_t inputs = 2;
    int32_t outputs = 2;
    std::vector<int32_t> inputTypes;   // per channel
    std::vector<int32_t> outputTypes;  // per channel
    int32_t bufferMin = 32;
    int32_t bufferMax = 8192;
    int32_t bufferPreferred = 256;
    int32_t bufferGranularity = -1;  // -1: powers of two
    double sampleRate = 48000.0;
    std::vector<double> rates = {44100.0, 48000.0, 88200.0, 96000.0};
    std::optional<int32_t> inputLatency;  // absent: the buffer size in use
    std::optional<int32_t> outputLatency;
    int32_t clockSources = 1;
    bool takesOutputReady = true;
    bool failInstantiate = false;
    std::string failInit;  // non-empty: init refuses with this text
    bool failCreateBuffers = false;
    bool failStart = false;
    // A faulty device whose outputReady() from another thread returns only after its next
    // buffer switch call has returned (it hands the notice to its device thread and waits).
    bool noticeWaitsForSwitch = false;
    InputMode input = InputMode::sine;
    std::string capture;  // WAV path, empty: none
    bool timeInfo = true;
    std::string stats;              // statistics path, empty: none
    int32_t realtimePriority = 70;  // SCHED_FIFO priority of the clock thread, 0: don't ask
    std::map<int32_t, int32_t> futureAnswers;  // extension-call selector -> answer
};

// The rates the simulator takes, from its Settings or its control channel: finite, and
// within what keeps the clock's period a time its thread can keep and its arithmetic exact.
inline constexpr double kMinRate = 1.0;
inline constexpr double kMaxRate = 1.0e7;
inline bool rateInRange(double rate) { return rate >= kMinRate && rate <= kMaxRate; }

SimulatorConfig loadConfig(const plugin::DriverSettings& settings);

// The Settings loadConfig reads, for zavoDescribeSettings: names, values, defaults, meanings.
const SettingDescription* describeSettings(int32_t* count);

}  // namespace zavo::simulator
