// The simulator's Settings and its control channel as anyone who can write its registry key
// may leave them: values of any name, length and bytes, numbers out of range or not numbers
// at all (NaN, infinities, huge exponents), rate lists of any shape, and command files of any
// lines. The Settings are parsed into a configuration, a simulator is made from it, buffers
// are made and its clock runs briefly while the control channel carries out the commands.
//
// What must hold: no fault, undefined behaviour or hang; the configuration keeps every bound
// it promises; every rate it may run at is a finite number of hertz in its range.
//
// Input: taken by FuzzedDataProvider: the values, then the commands, then the buffer request.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "plugins/common/driver_settings.h"
#include "plugins/simulator/simulator_config.h"
#include "plugins/simulator/simulator_driver.h"

namespace {

namespace fs = std::filesystem;
using zavo::simulator::SimulatorConfig;

fs::path root;

const char* const kNames[] = {
    "name",          "inputs",        "outputs",           "sampleType",
    "inputSampleType", "outputSampleType.0", "inputSampleType.1", "bufferMin",
    "bufferMax",     "bufferSize",    "bufferGranularity", "sampleRate",
    "rates",         "inputLatency",  "outputLatency",     "clockSources",
    "outputReady",   "failInit",      "failCreateBuffers", "failStart",
    "input",         "timeInfo",      "realtimePriority",  "future.3",
    "future.-1",     "capture",       "stats",             "noticeWaitsForSwitch"};
const char* const kValues[] = {
    "0",    "1",     "-1",    "2",     "19",     "48000", "nan",        "inf",   "-inf",
    "1e300", "1e-300", "4.9e-324", "9223372036854775808", "-9223372036854775809", " 64 ",
    "0x10", "44100,48000", ",", "48000,,96000", "inf,48000", "1e-320,48000", "sine",
    "ramp", "loopback", "silence", "", "\n", "8192", "65537", "2147483648"};

std::atomic<int64_t> switches{0};

void onBufferSwitch(int32_t, int32_t) { switches.fetch_add(1, std::memory_order_relaxed); }
void onRateChanged(double) {}
int32_t onMessage(int32_t selector, int32_t, void*, double*) { return selector == 1 ? 1 : 0; }
zavo::TimeInfoRecord* onSwitchTimeInfo(zavo::TimeInfoRecord* time, int32_t, int32_t) {
    switches.fetch_add(1, std::memory_order_relaxed);
    return time;
}
const zavo::DriverCallbacks kHost = {onBufferSwitch, onRateChanged, onMessage, onSwitchTimeInfo};

bool usableRate(double rate) { return zavo::simulator::rateInRange(rate); }

void checkConfig(const SimulatorConfig& c) {
    bool ok = c.inputs >= 0 && c.inputs <= 1024 && c.outputs >= 0 && c.outputs <= 1024 &&
              c.inputTypes.size() == static_cast<size_t>(c.inputs) &&
              c.outputTypes.size() == static_cast<size_t>(c.outputs) && c.bufferMin >= 1 &&
              c.bufferMax <= 65536 && c.bufferPreferred >= 1 && c.bufferPreferred <= 65536 &&
              c.bufferGranularity >= -1 && c.clockSources >= 0 && c.clockSources <= 65536 &&
              c.realtimePriority >= 0 && c.realtimePriority <= 99 && c.name.size() <= 31 &&
              !c.rates.empty() && usableRate(c.sampleRate);
    for (double rate : c.rates) ok = ok && usableRate(rate);
    if (!ok) std::abort();
}

std::string command(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0:
            return "reset";
        case 1:
            return "rate " + std::string(kValues[in.ConsumeIntegralInRange<size_t>(
                                 0, std::size(kValues) - 1)]);
        case 2:
            return "message " + std::to_string(in.ConsumeIntegral<int16_t>()) + " " +
                   std::to_string(in.ConsumeIntegral<int16_t>());
        default:
            return in.ConsumeRandomLengthString(40);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/zavo-fuzz-settings-XXXXXX";
    root = ::mkdtemp(pattern);
    std::atexit([] { fs::remove_all(root); });
    // The Settings are a key of the registry: this target's directory is its only root.
    ::setenv("ZAVO_REGISTRY_ROOT", root.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    const fs::path dir = root / "Settings";
    std::error_code error;
    fs::remove_all(dir, error);
    fs::create_directories(dir);

    const int values = in.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < values; ++i) {
        std::string name = in.ConsumeBool()
                               ? kNames[in.ConsumeIntegralInRange<size_t>(0, std::size(kNames) - 1)]
                               : in.ConsumeRandomLengthString(24);
        for (char& c : name)
            if (c == '/' || c == '\0') c = '_';
        if (name.empty() || name == "." || name == "..") continue;
        const std::string value =
            in.ConsumeBool() ? kValues[in.ConsumeIntegralInRange<size_t>(0, std::size(kValues) - 1)]
                             : in.ConsumeRandomLengthString(80);
        std::ofstream(dir / name, std::ios::binary) << value;
    }
    // Written files only where the target says: the capture and statistics go to its root.
    fs::remove(dir / "capture", error);
    fs::remove(dir / "stats", error);
    const zavo::plugin::DriverSettings settings("Settings", dir.string());
    SimulatorConfig config = zavo::simulator::loadConfig(settings);
    checkConfig(config);
    // No real-time clock thread from a fuzz run, and small layouts, so that a run stays quick.
    config.realtimePriority = 0;
    if (in.ConsumeBool()) config.capture = (root / "capture.wav").string();
    if (in.ConsumeBool()) config.stats = (root / "stats.txt").string();
    config.inputs = std::min(config.inputs, 4);
    config.outputs = std::min(config.outputs, 4);
    config.inputTypes.resize(static_cast<size_t>(config.inputs));
    config.outputTypes.resize(static_cast<size_t>(config.outputs));

    std::string commands;
    const int lines = in.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < lines; ++i) commands += command(in) + "\n";
    const int32_t frames = in.ConsumeIntegralInRange(1, 512);

    auto* driver = new zavo::simulator::SimulatorDriver(config);
    if (driver->init(0) != 0) {
        int32_t inputs = 0, outputs = 0, minimum = 0, maximum = 0, preferred = 0, granularity = 0;
        driver->getChannels(&inputs, &outputs);
        driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
        driver->getLatencies(&minimum, &maximum);
        double rate = 0;
        driver->getSampleRate(&rate);
        if (!usableRate(rate)) std::abort();
        driver->canSampleRate(rate);
        zavo::ClockSourceRecord sources[4];
        int32_t count = 4;
        driver->getClockSources(sources, &count);
        std::vector<zavo::BufferInfo> infos;
        for (int32_t c = 0; c < inputs; ++c) infos.push_back({1, c, {nullptr, nullptr}});
        for (int32_t c = 0; c < outputs; ++c) infos.push_back({0, c, {nullptr, nullptr}});
        if (driver->createBuffers(infos.data(), static_cast<int32_t>(infos.size()), frames,
                                  &kHost) == 0) {
            for (int32_t c = 0; c < inputs + outputs; ++c) {
                zavo::ChannelInfoRecord info{};
                info.channel = c < inputs ? c : c - inputs;
                info.isInput = c < inputs ? 1 : 0;
                driver->getChannelInfo(&info);
            }
            driver->start();
        }
        // The control channel takes the file by renaming it; its answers tell it is done.
        const fs::path result = dir / "control.result";
        if (!commands.empty()) {
            std::ofstream(dir / "control.new", std::ios::binary) << commands;
            fs::rename(dir / "control.new", dir / "control", error);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            while (fs::exists(dir / "control", error) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        driver->getSampleRate(&rate);
        if (!usableRate(rate)) std::abort();
        driver->stop();
        driver->disposeBuffers();
    }
    driver->release();  // joins the control thread
    return 0;
}
