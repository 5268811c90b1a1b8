// See layout_driver.h. Answers every query from the layout set last; never calls the host
// back on its own.

#include "fuzz/layout_driver.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "drivers/sample_types.h"
#include "tests/support/stub_driver.h"

namespace {

using zavo::BufferInfo;
using zavo::DriverCallbacks;
using zavo::ZavoClassId;

// The layout in force until zavoFuzzLayoutDriverSet replaces it: two inputs and two outputs of
// type 19, 64 frames, 48000 Hz, output-ready notices refused.
ZavoFuzzLayout layout = {2, 2, {19, 19}, {19, 19}, 64, 48000.0, false};
const DriverCallbacks* callbacks = nullptr;
// Per output channel and half, the driver's buffer (empty: none asked for).
std::vector<uint8_t> outputs[8][2];
std::vector<uint8_t> inputs[8][2];
std::atomic<int64_t> notices{0};

// A type with no entry counts as four bytes, so a buffer size is defined for any type the layout
// names.
int32_t bytesOf(int32_t type) {
    const zavo::SampleTypeInfo* info = zavo::findSampleType(type);
    return info != nullptr ? info->bytes : 4;
}

// The accessors read the current layout on every call, so the layout set before the host opens the
// driver is what the host sees.
class LayoutDriver final : public zavo::test::StubDriver<LayoutDriver> {
public:
    int32_t frames() const { return layout.bufferFrames; }
    double rate() const { return layout.rate; }
    int32_t channels(bool input) const { return input ? layout.inputs : layout.outputs; }
    int32_t sampleType(bool input, int32_t c) const {
        return input ? layout.inputTypes[c] : layout.outputTypes[c];
    }

    void getDriverName(char* name) override { std::strcpy(name, "Fuzz Layout Driver"); }
    int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* host) override {
        // Buffers from an earlier create are dropped first, so only channels in this request keep
        // buffers.
        disposeBuffers();
        for (int32_t i = 0; i < count; ++i) {
            const int32_t c = infos[i].channel;
            const bool input = infos[i].isInput != 0;
            // A channel outside the layout's count fails the whole call with -1. Halves already
            // made for earlier records stay, and the saved callbacks and notice count keep their
            // old values.
            if (c < 0 || c >= (input ? layout.inputs : layout.outputs)) return -1;
            const int32_t type = input ? layout.inputTypes[c] : layout.outputTypes[c];
            for (int half = 0; half < 2; ++half) {
                // Exactly the bytes of the half, so that a conversion past its end shows up;
                // silence until the host writes it.
                std::vector<uint8_t>& buffer = input ? inputs[c][half] : outputs[c][half];
                // For example, 64 frames of a 4-byte type give a 256-byte half.
                buffer.assign(static_cast<size_t>(bufferSize) * bytesOf(type), 0);
                infos[i].buffers[half] = buffer.data();
            }
        }
        // The notice count restarts with each new set of buffers.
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
    int32_t outputReady() override {
        // With notices refused, the call fails and nothing is counted.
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
    // The counts are clamped to 0..8 because each one bounds an index into the eight-entry type
    // arrays and buffer tables. The other fields are taken as given.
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
    // half & 1 maps any half to 0 or 1. A channel left out of the latest create, or any channel
    // after dispose, gives null.
    std::vector<uint8_t>& buffer = outputs[channel][half & 1];
    return buffer.empty() ? nullptr : buffer.data();
}

extern "C" __attribute__((visibility("default"))) int64_t zavoFuzzLayoutDriverNotices() {
    return notices.load();
}
