#include "plugins/alsa/alsa_config.h"

namespace zavo::alsa {

AlsaConfig loadConfig(const plugin::DriverSettings& settings) {
    AlsaConfig config;
    config.settingsDir = settings.directory();
    if (std::string name = settings.string("name", ""); !name.empty())
        config.name = name.substr(0, 31);

    const std::string device = settings.string("device", "default");
    config.captureDevice = settings.string("captureDevice", device);
    config.playbackDevice = settings.string("playbackDevice", device);
    if (auto v = settings.clamped("inputs", 0, kMaxChannels))
        config.inputs = static_cast<int32_t>(*v);
    if (auto v = settings.clamped("outputs", 0, kMaxChannels))
        config.outputs = static_cast<int32_t>(*v);

    const std::string format = settings.string("format", "");
    config.captureFormat = settings.string("captureFormat", format);
    config.playbackFormat = settings.string("playbackFormat", format);

    if (auto rate = settings.number("sampleRate"); rate && *rate > 0.0) config.sampleRate = *rate;
    if (auto v = settings.clamped("bufferSize", 16, kMaxFrames))
        config.bufferSize = static_cast<int32_t>(*v);
    if (auto v = settings.clamped("periods", 2, 16)) config.periods = static_cast<int32_t>(*v);
    if (auto v = settings.flag("outputReady")) config.takesOutputReady = *v;
    if (auto v = settings.integer("outputWait", 0, 60000))
        config.outputWaitMs = static_cast<int32_t>(*v);
    config.systemClock = settings.string("clock", "device") == "system";
    if (auto v = settings.flag("timeInfo")) config.timeInfo = *v;
    config.stats = settings.string("stats", "");
    if (auto v = settings.integer("realtimePriority", 0, 99))
        config.realtimePriority = static_cast<int32_t>(*v);
    return config;
}

}  // namespace zavo::alsa
