#pragma once
// The configuration of one JACK driver object: its Settings values, read once when the object
// is created (see the README for each value).

#include <cstdint>
#include <string>
#include <vector>

#include "drivers/setting_description.h"
#include "drivers/zavo_driver.h"
#include "plugins/common/driver_settings.h"

namespace zavo::jack {

// {6E2D9F14-3B8C-4A70-B5E3-1D4A5A4A4143}: always served, with or without a registry key.
inline constexpr ZavoClassId kDefaultClassId = {
    0x6E2D9F14, 0x3B8C, 0x4A70, {0xB5, 0xE3, 0x1D, 0x4A, 0x5A, 0x4A, 0x41, 0x43}};

// The host's buffers hold at most this many frames and channels per direction.
inline constexpr int32_t kMaxFrames = 8192;
inline constexpr int32_t kMaxChannels = 128;

struct JackConfig {
    std::string name = "ZAVO JACK";
    std::string server;  // JACK server name; empty: $JACK_DEFAULT_SERVER, else the default one
    std::string clientName = "zavo";
    int32_t inputs = 2;
    int32_t outputs = 2;
    bool connect = true;  // connect to the physical ports when the driver opens
    // Ports to connect in_1, in_2, ... from and out_1, out_2, ... to instead of the physical
    // ones; empty entries leave a port unconnected.
    std::vector<std::string> inputPorts;
    std::vector<std::string> outputPorts;
    bool startServer = false;  // let libjack start a server when none runs
    bool timeInfo = true;
    std::string stats;  // statistics file, empty: none
};

JackConfig loadConfig(const plugin::DriverSettings& settings);

// The Settings loadConfig reads, for zavoDescribeSettings: names, values, defaults, meanings.
const SettingDescription* describeSettings(int32_t* count);

}  // namespace zavo::jack
