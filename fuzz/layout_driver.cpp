// See layout_driver.h. Answers every query from the layout set last; never calls the host
// back on its own.

#include "fuzz/layout_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "drivers/sample_types.h"
#include "plugins/common/driver_object.h"

namespace {

using zavo::BufferInfo;
using zavo::ChannelInfoRecord;
using zavo::ClockSourceRecord;
using zavo::DriverCallbacks;
using zavo::WideValue;
using zavo::ZavoClassId;

ZavoFuzzLayout layout = {2, 2, {19, 19}, {19, 19}, 64, 48000.0, false};
const DriverCallbacks* callbacks = nullptr;
// Per output channel and half, the driver's buffer (empty: none asked for).
std::vector<uint8_t> outputs[8][2];
std::vector<uint8_t> inputs[8][2];
std::atomic<int64_t> notices{0};

int32_t bytesOf(int32_t type) {
    const zavo::SampleTypeInfo* info = zavo::findSampleType(type);
    return info != nullptr ? info->bytes : 4;
}

class LayoutDriver final : public zavo::plugin::DriverObject<LayoutDriver> {
public:
    int32_t init(uint32_t) override { return 1; }
    void getDriverName(char* name) override { std::strcpy(name, "Fuzz Layout Driver"); }
    int32_t getDriverVersion() override { return 1; }
    int32_t start() override { return 0; }
    int32_t stop() override { return 0; }
    int32_t getChannels(int32_t* in, int32_t* out) override {
        *in = layout.inputs;
        *out = layout.outputs;
        return 0;
    }
    int32_t getLatencies(int32_t* input, int32_t* output) override {
        *input = *output = layout.bufferFrames;
        return 0;
    }
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity) override {
        *minimum = *maximum = *preferred = layout.bufferFrames;
        *granularity = 0;
        return 0;
    }
    int32_t canSampleRate(double rate) override { return rate == layout.rate ? 0 : -1; }
    int32_t getSampleRate(double* rate) override {
        *rate = layout.rate;
        return 0;
    }
    int32_t setSampleRate(double rate) override { return rate == layout.rate ? 0 : -1; }
    int32_t getClockSources(ClockSourceRecord* sources, int32_t* count) override {
        if (*count > 0) {
            std::memset(sources, 0, sizeof *sources);
            *count = 1;
        }
        return 0;
    }
    int32_t setClockSource(int32_t index) override { return index == 0 ? 0 : -1; }
    int32_t getSamplePosition(WideValue* position, WideValue* timeStamp) override {
        *position = WideValue{0, 0};
        *timeStamp = WideValue{0, 0};
        return 0;
    }
    int32_t getChannelInfo(ChannelInfoRecord* info) override {
        const int32_t c = info->channel;
        const int32_t count = info->isInput != 0 ? layout.inputs : layout.outputs;
        if (c < 0 || c >= count) return -1;
        info->sampleType = info->isInput != 0 ? layout.inputTypes[c] : layout.outputTypes[c];
        std::strcpy(info->name, "channel");
        return 0;
    }
    int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* host) override {
        disposeBuffers();
        for (int32_t i = 0; i < count; ++i) {
            const int32_t c = infos[i].channel;
            const bool input = infos[i].isInput != 0;
            if (c < 0 || c >= (input ? layout.inputs : layout.outputs)) return -1;
            const int32_t type = input ? layout.inputTypes[c] : layout.outputTypes[c];
            for (int half = 0; half < 2; ++half) {
                // Exactly the bytes of the half, so that a conversion past its end shows up;
                // silence until the host writes it.
                std::vector<uint8_t>& buffer = input ? inputs[c][half] : outputs[c][half];
                buffer.assign(static_cast<size_t>(bufferSize) * bytesOf(type), 0);
                infos[i].buffers[half] = buffer.data();
            }
        }
        callbacks = host;
        notices = 0;
        return 0;
    }
    int32_t disposeBuffers() override {
        for (auto& channel : outputs)
            for (auto& half : channel) half = {};
        for (auto& channel : inputs)
            for (auto& half : channel) half = {};
        return 0;
    }
    int32_t controlPanel() override { return 0; }
    int32_t future(int32_t, void*) override { return 0; }
    int32_t outputReady() override {
        if (!layout.takesNotices) return -1;
        notices.fetch_add(1);
        return 0;
    }

private:
    friend class zavo::plugin::DriverObject<LayoutDriver>;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(const ZavoClassId*,
                                                                             const ZavoClassId*,
                                                                             void** object) {
    if (object == nullptr) return -1;
    *object = static_cast<zavo::ZavoDriver*>(new LayoutDriver);
    return 0;
}

extern "C" __attribute__((visibility("default"))) void zavoFuzzLayoutDriverSet(
    const ZavoFuzzLayout* set) {
    layout = *set;
    layout.inputs = std::clamp(layout.inputs, 0, 8);
    layout.outputs = std::clamp(layout.outputs, 0, 8);
}

extern "C" __attribute__((visibility("default"))) const DriverCallbacks*
zavoFuzzLayoutDriverCallbacks() {
    return callbacks;
}

extern "C" __attribute__((visibility("default"))) void* zavoFuzzLayoutDriverOutput(int32_t channel,
                                                                                   int32_t half) {
    if (channel < 0 || channel >= 8) return nullptr;
    std::vector<uint8_t>& buffer = outputs[channel][half & 1];
    return buffer.empty() ? nullptr : buffer.data();
}

extern "C" __attribute__((visibility("default"))) int64_t zavoFuzzLayoutDriverNotices() {
    return notices.load();
}
