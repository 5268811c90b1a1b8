/*
 * Reads the simulator's Settings into a SimulatorConfig and describes those Settings for the host.
 * loadConfig starts from the struct's defaults and overwrites a field only when its value is
 * present, parses and fits its range; otherwise the default stays. Values is a thin wrapper that
 * turns each optional lookup into a conditional write. Sample types are resolved in three layers:
 * the common type, then the per-direction type, then the per-channel type. describeSettings hands
 * out a static table that lists the same names loadConfig reads, with their ranges, defaults and
 * meanings.
 */
#include "plugins/simulator/simulator_config.h"

#include <iterator>
#include <limits>

namespace zavo::simulator {

namespace {

using plugin::DriverSettings;
using plugin::lowerCase;
using plugin::parseInteger;
using plugin::parseNumber;
using plugin::trimmed;

// Bounds that keep a mistyped value from asking for absurd amounts of memory.
constexpr int32_t kMaxChannels = 1024;
constexpr int32_t kMaxBufferFrames = 65536;
constexpr int32_t kMaxClockSources = 65536;

// The settings, written into a configuration's fields where a value is valid.
class Values {
public:
    explicit Values(const DriverSettings& settings) : settings_(settings) {}

    const std::string* text(const std::string& name) const { return settings_.text(name); }
    // Writes target only when the lookup yields a value, so the caller's default survives an
    // absent or rejected setting; the cast is exact because callers pass bounds inside int32_t.
    void integer(const std::string& name, int64_t low, int64_t high, int32_t& target) const {
        if (auto v = settings_.integer(name, low, high)) target = static_cast<int32_t>(*v);
    }
    void clamped(const std::string& name, int64_t low, int64_t high, int32_t& target) const {
        if (auto v = settings_.clamped(name, low, high)) target = static_cast<int32_t>(*v);
    }
    void flag(const std::string& name, bool& target) const {
        if (auto v = settings_.flag(name)) target = *v;
    }
    // Returns the optional itself, for fields that are optional in the configuration, where
    // absence has its own meaning.
    std::optional<int64_t> integerIn(const std::string& name, int64_t low, int64_t high) const {
        return settings_.integer(name, low, high);
    }
    const std::map<std::string, std::string>& all() const { return settings_.all(); }

private:
    const DriverSettings& settings_;
};

// Splits on commas, and every piece must parse and pass rateInRange; one bad piece rejects the
// whole list. For "44100,48000" the pieces are [0,5) and [6,11); after the second, begin becomes
// 12, which exceeds 11, and the loop ends.
std::optional<std::vector<double>> parseRates(const std::string& text) {
    std::vector<double> rates;
    size_t begin = 0;
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos) comma = text.size();
        auto rate = parseNumber(text.substr(begin, comma - begin));
        // Returning nullopt rather than skipping the piece leaves config.rates at its default
        // instead of a partial list.
        if (!rate || !rateInRange(*rate)) return std::nullopt;
        rates.push_back(*rate);
        begin = comma + 1;
    }
    return rates;
}

// Layers the types: common, then "<direction>SampleType", then "<direction>SampleType.<c>". With
// two inputs, inputSampleType=18 and inputSampleType.1=17, the result is {18, 17}.
std::vector<int32_t> channelTypes(const Values& values, const char* direction, int32_t count,
                                  int32_t common) {
    constexpr int64_t kLow = std::numeric_limits<int32_t>::min();
    constexpr int64_t kHigh = std::numeric_limits<int32_t>::max();
    std::string base = std::string(direction) + "SampleType";
    int32_t directionType = common;
    values.integer(base, kLow, kHigh, directionType);
    // count comes from inputs or outputs, which are loaded with a lower bound of 0, so the size
    // cast never sees a negative value.
    std::vector<int32_t> types(static_cast<size_t>(count), directionType);
    for (int32_t c = 0; c < count; ++c)
        values.integer(base + "." + std::to_string(c), kLow, kHigh, types[static_cast<size_t>(c)]);
    return types;
}

}  // namespace

// inputs and outputs must be read before channelTypes runs, because they set how many per-channel
// entries are built.
SimulatorConfig loadConfig(const plugin::DriverSettings& settings) {
    SimulatorConfig config;
    config.settingsDir = settings.directory();
    const Values values(settings);

    // An empty name keeps the default. The 31-character cut leaves room for the terminator in the
    // 32-byte buffer that getDriverName fills.
    if (const std::string* name = values.text("name"); name != nullptr && !name->empty())
        config.name = name->substr(0, 31);
    values.clamped("inputs", 0, kMaxChannels, config.inputs);
    values.clamped("outputs", 0, kMaxChannels, config.outputs);

    // Starts at the same value as the table's default, so a missing sampleType gives every channel
    // that type.
    int32_t common = 19;
    values.integer("sampleType", std::numeric_limits<int32_t>::min(),
                   std::numeric_limits<int32_t>::max(), common);
    config.inputTypes = channelTypes(values, "input", config.inputs, common);
    config.outputTypes = channelTypes(values, "output", config.outputs, common);

    values.clamped("bufferMin", 1, kMaxBufferFrames, config.bufferMin);
    values.clamped("bufferMax", 1, kMaxBufferFrames, config.bufferMax);
    values.clamped("bufferSize", 1, kMaxBufferFrames, config.bufferPreferred);
    // The lower bound -1 admits the powers-of-two marker; validBufferSize explains how each
    // granularity value is read.
    values.integer("bufferGranularity", -1, kMaxBufferFrames, config.bufferGranularity);

    // Parsed here rather than through Values so that rateInRange applies the same limits as the
    // rates list. An out-of-range rate keeps 48000.
    if (const std::string* t = values.text("sampleRate"))
        if (auto rate = parseNumber(*t); rate && rateInRange(*rate)) config.sampleRate = *rate;
    if (const std::string* t = values.text("rates"))
        if (auto rates = parseRates(*t)) config.rates = *rates;

    // Left unset when absent, so getLatencies falls back to the buffer size in use.
    if (auto v = values.integerIn("inputLatency", 0, std::numeric_limits<int32_t>::max()))
        config.inputLatency = static_cast<int32_t>(*v);
    if (auto v = values.integerIn("outputLatency", 0, std::numeric_limits<int32_t>::max()))
        config.outputLatency = static_cast<int32_t>(*v);
    values.clamped("clockSources", 0, kMaxClockSources, config.clockSources);

    values.flag("outputReady", config.takesOutputReady);
    values.flag("failInstantiate", config.failInstantiate);
    // Taken as is, untrimmed. Any non-empty text makes init fail with that text.
    if (const std::string* t = values.text("failInit")) config.failInit = *t;
    values.flag("failCreateBuffers", config.failCreateBuffers);
    values.flag("failStart", config.failStart);
    values.flag("noticeWaitsForSwitch", config.noticeWaitsForSwitch);

    // Matching ignores case and surrounding space, so " Sine " selects sine. An unknown word
    // leaves the default mode.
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

    // Each "future.<selector>" entry maps an extension-call selector to the answer future()
    // returns. For example, "future.7" holding "5" makes future(7, ...) return 5.
    const std::string prefix = "future.";
    for (const auto& [name, text] : values.all()) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        auto selector = parseInteger(name.substr(prefix.size()));
        auto answer = parseInteger(text);
        // Both numbers must parse and fit int32_t; otherwise the entry is dropped silently.
        if (selector && answer && *selector >= std::numeric_limits<int32_t>::min() &&
            *selector <= std::numeric_limits<int32_t>::max() &&
            *answer >= std::numeric_limits<int32_t>::min() &&
            *answer <= std::numeric_limits<int32_t>::max())
            config.futureAnswers[static_cast<int32_t>(*selector)] = static_cast<int32_t>(*answer);
    }
    return config;
}

namespace {

using Kind = SettingKind;
constexpr double kInt32Low = std::numeric_limits<int32_t>::min();
constexpr double kInt32High = std::numeric_limits<int32_t>::max();

// The default column holds either a literal or the name of the setting the value falls back to, as
// in "sampleType".
constexpr SettingDescription kSettings[] = {
    {"name", Kind::Text, 0, 0, nullptr, "ZAVO Simulator",
     "name the driver reports (31 characters)"},
    {"inputs", Kind::Whole, 0, kMaxChannels, nullptr, "2", "input channels"},
    {"outputs", Kind::Whole, 0, kMaxChannels, nullptr, "2", "output channels"},
    {"sampleType", Kind::Whole, kInt32Low, kInt32High, nullptr, "19",
     "sample type of every channel (19: 32-bit float)"},
    {"inputSampleType", Kind::Whole, kInt32Low, kInt32High, nullptr, "sampleType",
     "sample type of every input"},
    {"outputSampleType", Kind::Whole, kInt32Low, kInt32High, nullptr, "sampleType",
     "sample type of every output"},
    {"inputSampleType.N", Kind::Whole, kInt32Low, kInt32High, nullptr, "inputSampleType",
     "sample type of input N"},
    {"outputSampleType.N", Kind::Whole, kInt32Low, kInt32High, nullptr, "outputSampleType",
     "sample type of output N"},
    {"bufferMin", Kind::Whole, 1, kMaxBufferFrames, nullptr, "32", "smallest buffer size, frames"},
    {"bufferMax", Kind::Whole, 1, kMaxBufferFrames, nullptr, "8192", "largest buffer size, frames"},
    {"bufferSize", Kind::Whole, 1, kMaxBufferFrames, nullptr, "256",
     "preferred buffer size, frames"},
    {"bufferGranularity", Kind::Whole, -1, kMaxBufferFrames, nullptr, "-1",
     "-1: sizes are powers of two; N: bufferMin + k N; 0: any size"},
    {"sampleRate", Kind::Number, 1, 10000000, nullptr, "48000", "rate at creation, Hz"},
    {"rates", Kind::Text, 0, 0, nullptr, "44100,48000,88200,96000",
     "comma-separated rates the driver accepts"},
    {"inputLatency", Kind::Whole, 0, kInt32High, nullptr, "the buffer size in use",
     "input latency, frames"},
    {"outputLatency", Kind::Whole, 0, kInt32High, nullptr, "the buffer size in use",
     "output latency, frames"},
    {"clockSources", Kind::Whole, 0, kMaxClockSources, nullptr, "1", "number of clock sources"},
    {"outputReady", Kind::Flag, 0, 0, nullptr, "1", "1: takes output-ready notices"},
    {"failInstantiate", Kind::Flag, 0, 0, nullptr, "0", "1: the driver cannot be created"},
    {"failInit", Kind::Text, 0, 0, nullptr, "none", "an error text: init fails with it"},
    {"failCreateBuffers", Kind::Flag, 0, 0, nullptr, "0", "1: createBuffers fails"},
    {"failStart", Kind::Flag, 0, 0, nullptr, "0", "1: start fails"},
    {"noticeWaitsForSwitch", Kind::Flag, 0, 0, nullptr, "0",
     "1: an output-ready notice waits for the next buffer switch, as a faulty device's does"},
    {"input", Kind::Word, 0, 0, "silence|sine|ramp|loopback", "sine",
     "what the inputs receive"},
    {"capture", Kind::Text, 0, 0, nullptr, "none",
     "path of a WAV file that receives what reaches the outputs"},
    {"timeInfo", Kind::Flag, 0, 0, nullptr, "1",
     "1: buffer switches with the time record; 0: without"},
    {"stats", Kind::Text, 0, 0, nullptr, "none", "path of the statistics file"},
    {"realtimePriority", Kind::Whole, 0, 99, nullptr, "70",
     "SCHED_FIFO priority of the clock thread; 0: don't ask"},
    {"future.N", Kind::Whole, kInt32Low, kInt32High, nullptr, "-3 (not supported)",
     "answer of the extension call with selector N"},
};

}  // namespace

// count must point to writable storage. The returned table has static storage, so the caller may
// keep the pointer.
const SettingDescription* describeSettings(int32_t* count) {
    *count = static_cast<int32_t>(std::size(kSettings));
    return kSettings;
}

}  // namespace zavo::simulator
