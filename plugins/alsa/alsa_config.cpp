/*
 * Turns a driver's Settings into an AlsaConfig and publishes a table that describes those same
 * Settings. loadConfig starts from AlsaConfig's own defaults and replaces a field only when its
 * setting yields a value, so anything absent or refused keeps the default. The per-direction
 * device and format settings fall back to the shared "device" and "format" values. kSettings
 * repeats the names and limits loadConfig reads, and describeSettings hands it out with its
 * length.
 */
#include "plugins/alsa/alsa_config.h"

#include <iterator>

namespace zavo::alsa {

AlsaConfig loadConfig(const plugin::DriverSettings& settings) {
    AlsaConfig config;
    config.settingsDir = settings.directory();
    // An empty name keeps "ZAVO ALSA". A longer one keeps its first 31 characters, which fit the
    // 32-byte buffer that getDriverName fills.
    if (std::string name = settings.string("name", ""); !name.empty())
        config.name = name.substr(0, 31);

    // Each direction falls back to "device", and "device" falls back to "default". For example,
    // device=hw:1 with no captureDevice opens hw:1 for capture.
    const std::string device = settings.string("device", "default");
    config.captureDevice = settings.string("captureDevice", device);
    config.playbackDevice = settings.string("playbackDevice", device);
    // An unset count stays an empty optional, which openDevices reads as "2, or the nearest the
    // device takes". An explicit 0 closes that direction.
    if (auto v = settings.clamped("inputs", 0, kMaxChannels))
        config.inputs = static_cast<int32_t>(*v);
    if (auto v = settings.clamped("outputs", 0, kMaxChannels))
        config.outputs = static_cast<int32_t>(*v);

    // An empty format leaves the choice to chooseLayout, which takes the first known format the
    // device supports.
    const std::string format = settings.string("format", "");
    config.captureFormat = settings.string("captureFormat", format);
    config.playbackFormat = settings.string("playbackFormat", format);

    // Only a positive rate replaces 48000. A zero, negative, NaN or absent value keeps the
    // default.
    if (auto rate = settings.number("sampleRate"); rate && *rate > 0.0) config.sampleRate = *rate;
    // The value is kept as given; openDevices later rounds it down to a power of two and clamps it
    // to the device's periods, so 300 becomes 256.
    if (auto v = settings.clamped("bufferSize", 16, kMaxFrames))
        config.bufferSize = static_cast<int32_t>(*v);
    if (auto v = settings.clamped("periods", 2, 16)) config.periods = static_cast<int32_t>(*v);
    if (auto v = settings.flag("outputReady")) config.takesOutputReady = *v;
    if (auto v = settings.integer("outputWait", 0, 60000))
        config.outputWaitMs = static_cast<int32_t>(*v);
    // Only the exact word "system" selects the system clock; any other text, misspelt ones
    // included, keeps the device clock.
    config.systemClock = settings.string("clock", "device") == "system";
    if (auto v = settings.flag("timeInfo")) config.timeInfo = *v;
    config.stats = settings.string("stats", "");
    if (auto v = settings.integer("realtimePriority", 0, 99))
        config.realtimePriority = static_cast<int32_t>(*v);
    return config;
}

namespace {

using Kind = SettingKind;

// The order here is the order describeSettings reports. A default naming another setting, such as
// "device" for captureDevice, means the value falls back to that setting.
constexpr SettingDescription kSettings[] = {
    {"device", Kind::Text, 0, 0, nullptr, "default",
     "ALSA PCM name for both directions, e.g. hw:CARD=PCH,DEV=0 or hw:0,0"},
    {"captureDevice", Kind::Text, 0, 0, nullptr, "device", "PCM name of the inputs"},
    {"playbackDevice", Kind::Text, 0, 0, nullptr, "device", "PCM name of the outputs"},
    {"inputs", Kind::Whole, 0, kMaxChannels, nullptr, "2, or what the device takes",
     "input channels; 0 leaves the capture direction closed"},
    {"outputs", Kind::Whole, 0, kMaxChannels, nullptr, "2, or what the device takes",
     "output channels; 0 leaves the playback direction closed"},
    {"format", Kind::Text, 0, 0, nullptr, "the device's native format",
     "ALSA sample format of both directions, e.g. S32_LE"},
    {"captureFormat", Kind::Text, 0, 0, nullptr, "format", "sample format of the inputs"},
    {"playbackFormat", Kind::Text, 0, 0, nullptr, "format", "sample format of the outputs"},
    {"sampleRate", Kind::Number, 1, 10000000, nullptr, "48000",
     "rate in Hz when the driver opens (the nearest the device takes)"},
    {"bufferSize", Kind::Whole, 16, kMaxFrames, nullptr, "256",
     "preferred buffer size in frames per period, a power of two"},
    {"periods", Kind::Whole, 2, 16, nullptr, "2", "periods in the device's buffer"},
    {"outputReady", Kind::Flag, 0, 0, nullptr, "1",
     "1: takes output-ready notices; 0: the output is completed in the buffer switch"},
    {"outputWait", Kind::Whole, 0, 60000, nullptr, "as long as the device's buffer lasts",
     "ms to wait for a period's output-ready notice"},
    {"clock", Kind::Word, 0, 0, "device|system", "device",
     "system: pace the cycles by CLOCK_MONOTONIC, for PCMs without a clock of their own"},
    {"timeInfo", Kind::Flag, 0, 0, nullptr, "1",
     "1: buffer switches with the time record; 0: without"},
    {"stats", Kind::Text, 0, 0, nullptr, "none", "path of a statistics file"},
    {"realtimePriority", Kind::Whole, 0, 99, nullptr, "70",
     "SCHED_FIFO priority of the stream thread; 0: don't ask"},
    {"name", Kind::Text, 0, 0, nullptr, "ZAVO ALSA", "name the driver reports (31 characters)"},
};

}  // namespace

// count must point to writable storage. The array is static, so the returned pointer stays valid
// for the life of the program.
const SettingDescription* describeSettings(int32_t* count) {
    *count = static_cast<int32_t>(std::size(kSettings));
    return kSettings;
}

}  // namespace zavo::alsa
