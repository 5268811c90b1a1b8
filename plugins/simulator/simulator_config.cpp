#include "plugins/simulator/simulator_config.h"

#include <dirent.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace zavo::simulator {

namespace {

// Values are short texts; anything longer is cut, which makes a number value invalid.
constexpr size_t kMaxValueBytes = 4096;
// Bounds that keep a mistyped value from asking for absurd amounts of memory.
constexpr int32_t kMaxChannels = 1024;
constexpr int32_t kMaxBufferFrames = 65536;
constexpr int32_t kMaxClockSources = 65536;

std::string lowerCase(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::string trimmed(const std::string& text) {
    size_t begin = 0, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

std::optional<std::string> readValueFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return std::nullopt;
    std::string text(kMaxValueBytes, '\0');
    size_t got = std::fread(text.data(), 1, text.size(), file);
    std::fclose(file);
    text.resize(got);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// Every value of the key, by lower-case name.
std::map<std::string, std::string> readAllValues(const std::string& dir) {
    std::map<std::string, std::string> values;
    DIR* listing = opendir(dir.c_str());
    if (listing == nullptr) return values;
    while (dirent* entry = readdir(listing)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (auto text = readValueFile(dir + "/" + name)) values[lowerCase(name)] = *text;
    }
    closedir(listing);
    return values;
}

std::optional<int64_t> parseInteger(const std::string& text) {
    std::string t = trimmed(text);
    int64_t value = 0;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    if (ec != std::errc() || ptr != end || t.empty()) return std::nullopt;
    return value;
}

std::optional<double> parseNumber(const std::string& text) {
    std::string t = trimmed(text);
    double value = 0;
    const char* end = t.data() + t.size();
    auto [ptr, ec] = std::from_chars(t.data(), end, value);
    if (ec != std::errc() || ptr != end || t.empty()) return std::nullopt;
    return value;
}

class Values {
public:
    explicit Values(std::map<std::string, std::string> values) : values_(std::move(values)) {}

    const std::string* text(const std::string& name) const {
        auto it = values_.find(lowerCase(name));
        return it == values_.end() ? nullptr : &it->second;
    }

    void integer(const std::string& name, int64_t low, int64_t high, int32_t& target) const {
        if (auto v = integerIn(name, low, high)) target = static_cast<int32_t>(*v);
    }

    // Numbers beyond the bounds are taken as the nearest bound.
    void clamped(const std::string& name, int64_t low, int64_t high, int32_t& target) const {
        const std::string* t = text(name);
        if (t == nullptr) return;
        if (auto v = parseInteger(*t)) target = static_cast<int32_t>(std::clamp(*v, low, high));
    }

    void flag(const std::string& name, bool& target) const {
        if (auto v = integerIn(name, 0, 1)) target = *v == 1;
    }

    std::optional<int64_t> integerIn(const std::string& name, int64_t low, int64_t high) const {
        const std::string* t = text(name);
        if (t == nullptr) return std::nullopt;
        auto v = parseInteger(*t);
        if (!v || *v < low || *v > high) return std::nullopt;
        return v;
    }

    const std::map<std::string, std::string>& all() const { return values_; }

private:
    std::map<std::string, std::string> values_;
};

std::optional<std::vector<double>> parseRates(const std::string& text) {
    std::vector<double> rates;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos) comma = text.size();
        auto rate = parseNumber(text.substr(begin, comma - begin));
        if (!rate || !(*rate > 0.0)) return std::nullopt;
        rates.push_back(*rate);
        begin = comma + 1;
    }
    return rates;
}

std::vector<int32_t> channelTypes(const Values& values, const char* direction, int32_t count,
                                  int32_t common) {
    constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
    constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
    std::string base = std::string(direction) + "SampleType";
    int32_t directionType = common;
    values.integer(base, kLow, kHigh, directionType);
    std::vector<int32_t> types(static_cast<size_t>(count), directionType);
    for (int32_t c = 0; c < count; ++c)
        values.integer(base + "." + std::to_string(c), kLow, kHigh, types[static_cast<size_t>(c)]);
    return types;
}

}  // namespace

std::string registryRoot() {
    const char* root = std::getenv("ZAVO_REGISTRY_ROOT");
    return root != nullptr && root[0] != '\0' ? root : "/etc/zavo/registry";
}

std::string formatClassId(const ZavoClassId& id) {
    char text[40];
    std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", id.data1,
                  id.data2, id.data3, id.data4[0], id.data4[1], id.data4[2], id.data4[3],
                  id.data4[4], id.data4[5], id.data4[6], id.data4[7]);
    return text;
}

std::optional<std::string> findClassKey(const std::string& root, const ZavoClassId& id) {
    std::string wanted = formatClassId(id);
    std::string clsid = root + "/clsid";
    DIR* listing = opendir(clsid.c_str());
    if (listing == nullptr) return std::nullopt;
    std::optional<std::string> found;
    while (dirent* entry = readdir(listing)) {
        if (strcasecmp(entry->d_name, wanted.c_str()) == 0) {
            found = clsid + "/" + entry->d_name;
            break;
        }
    }
    closedir(listing);
    return found;
}

SimulatorConfig loadConfig(const std::string& settingsDir) {
    SimulatorConfig config;
    config.settingsDir = settingsDir;
    Values values(readAllValues(settingsDir));

    if (const std::string* name = values.text("name"); name != nullptr && !name->empty())
        config.name = name->substr(0, 31);
    values.clamped("inputs", 0, kMaxChannels, config.inputs);
    values.clamped("outputs", 0, kMaxChannels, config.outputs);

    int32_t common = 19;
    values.integer("sampleType", std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max(), common);
    config.inputTypes = channelTypes(values, "input", config.inputs, common);
    config.outputTypes = channelTypes(values, "output", config.outputs, common);

    values.clamped("bufferMin", 1, kMaxBufferFrames, config.bufferMin);
    values.clamped("bufferMax", 1, kMaxBufferFrames, config.bufferMax);
    values.clamped("bufferSize", 1, kMaxBufferFrames, config.bufferPreferred);
    values.integer("bufferGranularity", -1, kMaxBufferFrames, config.bufferGranularity);

    if (const std::string* t = values.text("sampleRate"))
        if (auto rate = parseNumber(*t); rate && *rate > 0.0) config.sampleRate = *rate;
    if (const std::string* t = values.text("rates"))
        if (auto rates = parseRates(*t)) config.rates = *rates;

    if (auto v = values.integerIn("inputLatency", 0, std::numeric_limits<int32_t>::max()))
        config.inputLatency = static_cast<int32_t>(*v);
    if (auto v = values.integerIn("outputLatency", 0, std::numeric_limits<int32_t>::max()))
        config.outputLatency = static_cast<int32_t>(*v);
    values.clamped("clockSources", 0, kMaxClockSources, config.clockSources);

    values.flag("outputReady", config.takesOutputReady);
    values.flag("failInstantiate", config.failInstantiate);
    if (const std::string* t = values.text("failInit")) config.failInit = *t;
    values.flag("failCreateBuffers", config.failCreateBuffers);
    values.flag("failStart", config.failStart);

    if (const std::string* t = values.text("input")) {
        std::string mode = lowerCase(trimmed(*t));
        if (mode == "silence") config.input = InputMode::silence;
        if (mode == "sine") config.input = InputMode::sine;
        if (mode == "ramp") config.input = InputMode::ramp;
        if (mode == "loopback") config.input = InputMode::loopback;
    }
    if (const std::string* t = values.text("capture")) config.capture = trimmed(*t);
    values.flag("timeInfo", config.timeInfo);
    if (const std::string* t = values.text("stats")) config.stats = trimmed(*t);
    values.integer("realtimePriority", 0, 99, config.realtimePriority);

    const std::string prefix = "future.";
    for (const auto& [name, text] : values.all()) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        auto selector = parseInteger(name.substr(prefix.size()));
        auto answer = parseInteger(text);
        if (selector && answer && *selector >= std::numeric_limits<int32_t>::min() &&
            *selector <= std::numeric_limits<int32_t>::max() &&
            *answer >= std::numeric_limits<int32_t>::min() &&
            *answer <= std::numeric_limits<int32_t>::max())
            config.futureAnswers[static_cast<int32_t>(*selector)] = static_cast<int32_t>(*answer);
    }
    return config;
}

}  // namespace zavo::simulator
