#pragma once
// The configuration of one ALSA driver object: its Settings values, read once when the object
// is created (see the README for each value).

#include <cstdint>
#include <optional>
#include <string>

#include "drivers/setting_description.h"
#include "drivers/zavo_driver.h"
#include "plugins/common/driver_settings.h"

namespace zavo::alsa {

// {41B7E6C2-5D0A-4F3E-8C21-9A4C5A41534C}: always served, with or without a registry key; its
// device is "default" unless its Settings say otherwise.
inline constexpr ZavoClassId kDefaultClassId = {
    0x41B7E6C2, 0x5D0A, 0x4F3E, {0x8C, 0x21, 0x9A, 0x4C, 0x5A, 0x41, 0x53, 0x4C}};

// The host's buffers hold at most this many frames and channels per direction.
inline constexpr int32_t kMaxFrames = 8192;
inline constexpr int32_t kMaxChannels = 128;

struct AlsaConfig {
    std::string settingsDir;
    std::string name = "ZAVO ALSA";
    std::string captureDevice = "default";
    std::string playbackDevice = "default";
    std::optional<int32_t> inputs;   // absent: 2, or the nearest count the device takes
    std::optional<int32_t> outputs;  // 0: the direction is not opened at all
    std::string captureFormat;       // ALSA format name; empty: the device's native choice
    std::string playbackFormat;
    double sampleRate = 48000.0;
    int32_t bufferSize = 256;  // preferred period in frames
    int32_t periods = 2;       // periods in the device buffer
    bool takesOutputReady = true;
    std::optional<int32_t> outputWaitMs;  // absent: as long as the device's buffer lasts
    // Cycles paced by CLOCK_MONOTONIC instead of the device, for PCMs that have no clock of
    // their own (ALSA's null and file plug-ins) and would otherwise run as fast as they can.
    bool systemClock = false;
    bool timeInfo = true;
    std::string stats;              // statistics file, empty: none
    int32_t realtimePriority = 70;  // SCHED_FIFO priority of the stream thread, 0: don't ask
};

AlsaConfig loadConfig(const plugin::DriverSettings& settings);

// The Settings loadConfig reads, for zavoDescribeSettings: names, values, defaults, meanings.
const SettingDescription* describeSettings(int32_t* count);

}  // namespace zavo::alsa
