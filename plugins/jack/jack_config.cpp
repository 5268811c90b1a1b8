/*
 * Turns a driver object's Settings values into a JackConfig and lists those settings for the host.
 * loadConfig starts from JackConfig's defaults, and most fields keep their default unless the
 * value is present and usable, so a missing or malformed value changes nothing. The two port lists
 * are split at commas by portList. describeSettings hands out a static table whose names are the
 * keys loadConfig reads.
 */
#include "plugins/jack/jack_config.h"

#include <iterator>

namespace zavo::jack {

namespace {

// Splits at every comma and does not trim the entries: "a,,b" gives "a", "" and "b", and a
// trailing comma adds an empty last entry, which connectPorts skips and so leaves that port
// unconnected. An empty text gives no entries at all.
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
    // Longer names are cut to 31 characters, which leaves room for the terminator in the 32-byte
    // name that getDriverName fills.
    if (std::string name = settings.string("name", ""); !name.empty())
        config.name = name.substr(0, 31);
    config.server = settings.string("server", "");
    if (std::string client = settings.string("clientName", ""); !client.empty())
        config.clientName = client;
    // A count outside 0..kMaxChannels is taken as the nearest bound, so 500 gives 128; a count
    // that doesn't parse keeps the default of 2.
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

namespace {

using Kind = SettingKind;

constexpr SettingDescription kSettings[] = {
    {"server", Kind::Text, 0, 0, nullptr, "$JACK_DEFAULT_SERVER, else JACK's default",
     "name of the JACK server to join"},
    {"clientName", Kind::Text, 0, 0, nullptr, "zavo", "JACK client name"},
    {"inputs", Kind::Whole, 0, kMaxChannels, nullptr, "2", "input ports and channels"},
    {"outputs", Kind::Whole, 0, kMaxChannels, nullptr, "2", "output ports and channels"},
    {"connect", Kind::Flag, 0, 0, nullptr, "1",
     "1: connect the ports to the physical ones when the driver opens"},
    {"inputPorts", Kind::Text, 0, 0, nullptr, "none",
     "comma-separated ports to connect to in_1, in_2, ... instead"},
    {"outputPorts", Kind::Text, 0, 0, nullptr, "none",
     "comma-separated ports to connect out_1, out_2, ... to instead"},
    {"startServer", Kind::Flag, 0, 0, nullptr, "0", "1: let libjack start a server when none runs"},
    {"timeInfo", Kind::Flag, 0, 0, nullptr, "1",
     "1: buffer switches with the time record; 0: without"},
    {"stats", Kind::Text, 0, 0, nullptr, "none", "path of a statistics file"},
    {"name", Kind::Text, 0, 0, nullptr, "ZAVO JACK", "name the driver reports (31 characters)"},
};

}  // namespace

// The table is static, so the returned pointer stays valid after the call; count receives its
// number of entries.
const SettingDescription* describeSettings(int32_t* count) {
    *count = static_cast<int32_t>(std::size(kSettings));
    return kSettings;
}

}  // namespace zavo::jack
