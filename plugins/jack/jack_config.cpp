#include "plugins/jack/jack_config.h"

namespace zavo::jack {

namespace {

std::vector<std::string> portList(const std::string& text) {
    std::vector<std::string> ports;
    if (text.empty()) return ports;
    size_t begin = 0;
    for (;;) {
        const size_t comma = text.find(',', begin);
        ports.push_back(
            text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
        if (comma == std::string::npos) break;
        begin = comma + 1;
    }
    return ports;
}

}  // namespace

JackConfig loadConfig(const plugin::DriverSettings& settings) {
    JackConfig config;
    if (std::string name = settings.string("name", ""); !name.empty())
        config.name = name.substr(0, 31);
    config.server = settings.string("server", "");
    if (std::string client = settings.string("clientName", ""); !client.empty())
        config.clientName = client;
    if (auto v = settings.clamped("inputs", 0, kMaxChannels))
        config.inputs = static_cast<int32_t>(*v);
    if (auto v = settings.clamped("outputs", 0, kMaxChannels))
        config.outputs = static_cast<int32_t>(*v);
    if (auto v = settings.flag("connect")) config.connect = *v;
    config.inputPorts = portList(settings.string("inputPorts", ""));
    config.outputPorts = portList(settings.string("outputPorts", ""));
    if (auto v = settings.flag("startServer")) config.startServer = *v;
    if (auto v = settings.flag("timeInfo")) config.timeInfo = *v;
    config.stats = settings.string("stats", "");
    return config;
}

}  // namespace zavo::jack
