// A driver whose every answer comes from a script of bytes, for fuzzing what the host does
// with a driver that may answer anything: channel and clock-source counts of any size or
// sign, buffer sizes, channel records with any sample type and unterminated names, rates
// that are not numbers, buffer addresses left empty. Once the script is used up, the driver
// answers like a plain two-in, two-out device. It never calls the host back on its own.
//
// Besides the entry point it exports zavoFuzzDriverSetScript, which the fuzz targets call
// (they link this library; the plug-in loader's dlopen of the same file gets this copy).

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "drivers/zavo_driver.h"
#include "plugins/common/driver_object.h"

namespace {

using zavo::BufferInfo;
using zavo::ChannelInfoRecord;
using zavo::ClockSourceRecord;
using zavo::DriverCallbacks;
using zavo::WideValue;
using zavo::ZavoClassId;

class Script {
public:
    void set(const uint8_t* data, size_t size) {
        data_ = data;
        size_ = size;
        at_ = 0;
    }
    bool empty() const { return at_ >= size_; }
    // The next bytes as a T, or `fallback` once the script is used up.
    template <class T>
    T take(T fallback) {
        if (at_ + sizeof(T) > size_) {
            at_ = size_;
            return fallback;
        }
        T value;
        std::memcpy(&value, data_ + at_, sizeof(T));
        at_ += sizeof(T);
        return value;
    }
    // Fills `n` bytes from the script (the rest of them with `fill` once it is used up).
    void fill(void* target, size_t n, uint8_t fill) {
        const size_t got = std::min(n, size_ - std::min(at_, size_));
        if (got > 0) std::memcpy(target, data_ + at_, got);
        std::memset(static_cast<uint8_t*>(target) + got, fill, n - got);
        at_ += got;
    }

private:
    const uint8_t* data_ = nullptr;
    size_t size_ = 0;
    size_t at_ = 0;
};

Script script;

class ScriptedDriver final : public zavo::plugin::DriverObject<ScriptedDriver> {
public:
    int32_t init(uint32_t) override { return script.take<uint8_t>(1) % 8 != 0 ? 1 : 0; }
    void getDriverName(char* name) override {
        script.fill(name, 32, 0);
        if (script.empty()) std::strcpy(name, "Fuzz Driver");
    }
    int32_t getDriverVersion() override { return script.take<int32_t>(1); }
    void getErrorMessage(char* text) override { script.fill(text, 124, 'x'); }
    int32_t start() override { return result(); }
    int32_t stop() override { return result(); }
    int32_t getChannels(int32_t* inputs, int32_t* outputs) override {
        *inputs = script.take<int32_t>(2);
        *outputs = script.take<int32_t>(2);
        return result();
    }
    int32_t getLatencies(int32_t* input, int32_t* output) override {
        *input = script.take<int32_t>(64);
        *output = script.take<int32_t>(64);
        return result();
    }
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity) override {
        *minimum = script.take<int32_t>(32);
        *maximum = script.take<int32_t>(8192);
        *preferred = script.take<int32_t>(64);
        *granularity = script.take<int32_t>(-1);
        return result();
    }
    int32_t canSampleRate(double) override { return result(); }
    int32_t getSampleRate(double* rate) override {
        *rate = script.take<double>(48000.0);
        return result();
    }
    int32_t setSampleRate(double) override { return result(); }
    int32_t getClockSources(ClockSourceRecord* sources, int32_t* count) override {
        // Records only within the room the host offers; the count it reports is anything.
        const int32_t room = std::max(*count, 0);
        const int32_t written = std::min<int32_t>(room, script.take<uint16_t>(1) % 300);
        script.fill(sources, sizeof(ClockSourceRecord) * static_cast<size_t>(written), 0);
        *count = script.take<int32_t>(written);
        return result();
    }
    int32_t setClockSource(int32_t) override { return result(); }
    int32_t getSamplePosition(WideValue* position, WideValue* timeStamp) override {
        script.fill(position, sizeof *position, 0);
        script.fill(timeStamp, sizeof *timeStamp, 0);
        return result();
    }
    int32_t getChannelInfo(ChannelInfoRecord* info) override {
        // Everything after the host's two fields, and now and then those as well.
        const bool all = script.take<uint8_t>(0) % 4 == 0;
        const size_t from = all ? 0 : offsetof(ChannelInfoRecord, isActive);
        script.fill(reinterpret_cast<uint8_t*>(info) + from, sizeof *info - from, 0);
        if (script.empty()) info->sampleType = 19;
        return result();
    }
    int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks*) override {
        disposeBuffers();
        const int32_t answer = result();
        // Room for the widest sample, whatever the channel's type says.
        const size_t bytes = static_cast<size_t>(std::max(bufferSize, 1)) * 4;
        for (int32_t i = 0; i < count; ++i) {
            const uint8_t choice = script.take<uint8_t>(1);
            for (int half = 0; half < 2; ++half) {
                if (choice % 5 == 0) {
                    infos[i].buffers[half] = nullptr;
                    continue;
                }
                halves_.emplace_back(bytes);
                script.fill(halves_.back().data(), std::min<size_t>(bytes, 64), 0);
                infos[i].buffers[half] = halves_.back().data();
            }
            if (choice % 7 == 0) infos[i].channel = script.take<int32_t>(0);
        }
        return answer;
    }
    int32_t disposeBuffers() override {
        halves_.clear();
        return 0;
    }
    int32_t controlPanel() override { return 0; }
    int32_t future(int32_t, void* option) override {
        if (option != nullptr && script.take<uint8_t>(0) % 2 != 0)
            script.fill(option, 20, 0);  // the smallest parameter block
        return script.take<int32_t>(0);
    }
    int32_t outputReady() override { return script.take<uint8_t>(1) % 2 == 0 ? 0 : -1; }

private:
    friend class zavo::plugin::DriverObject<ScriptedDriver>;
    ~ScriptedDriver() = default;

    // Mostly success, now and then a failure code.
    static int32_t result() {
        const uint8_t r = script.take<uint8_t>(0);
        return r % 8 == 7 ? -static_cast<int32_t>(r) : 0;
    }

    std::vector<std::vector<uint8_t>> halves_;
};

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(const ZavoClassId*,
                                                                             const ZavoClassId*,
                                                                             void** object) {
    if (object == nullptr) return -1;
    *object = static_cast<zavo::ZavoDriver*>(new ScriptedDriver);
    return 0;
}

extern "C" __attribute__((visibility("default"))) void zavoFuzzDriverSetScript(const uint8_t* data,
                                                                               size_t size) {
    script.set(data, size);
}
