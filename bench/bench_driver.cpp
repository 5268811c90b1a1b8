// The benchmark driver plug-in: a clock-less device for cycle timing and a stopwatch around
// another driver (see bench_driver.h).

#include "bench_driver.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/monotonic_clock.h"
#include "plugins/common/driver_object.h"
#include "plugins/common/time_record.h"
#include "tests/support/stub_driver.h"

using namespace zavo;
using zavo::bench::BenchProbe;

namespace {

constexpr int32_t kNotSupported = plugin::failures::kNotSupported;
constexpr int32_t kInvalid = plugin::failures::kInvalidArgument;
constexpr int32_t kFloat32 = 19;

// The one shared probe: the settings the benchmark writes, and every counter and ring that the
// functions below fill; zavoBenchProbe hands out its address.
BenchProbe probe;

// Keeps the channel count in 1..128 whatever the probe holds: 0 gives 1, 200 gives 128.
// createBuffers checks channel indexes against the same bound.
int32_t channelCount() {
    return std::clamp(probe.channels.load(std::memory_order_relaxed), 1, 128);
}
DriverCallbacks hostCallbacks{};   // written by createBuffers before any cycle can run
// Reset by ManualDriver::start and advanced by probe.frames after each switch zavoBenchCycle
// makes.
std::atomic<int64_t> position{0};  // manual class: frames since start

int64_t now() {
    return monotonicNanoseconds();
}

// Ends the open cycle once: the exchange lets only the first ending (notice or switch return)
// through, and any later one finds open at 0 and records nothing. Example: startNs 1000,
// deadlineNs 900, end 1500 store 500 in fromCall and 600 in fromDeadline, in slot written % kRing.
// The release store of written comes last, so a reader that loads written with acquire sees both
// slots filled.
void finishCycle(int64_t end) {
    if (probe.open.exchange(0, std::memory_order_acq_rel) != 1) return;
    const uint64_t i = probe.written.load(std::memory_order_relaxed);
    std::atomic_ref<int64_t>(probe.fromCall[i % BenchProbe::kRing])
        .store(end - probe.startNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    std::atomic_ref<int64_t>(probe.fromDeadline[i % BenchProbe::kRing])
        .store(end - probe.deadlineNs.load(std::memory_order_relaxed), std::memory_order_relaxed);
    probe.written.store(i + 1, std::memory_order_release);
}

// switches - 1 is the number beginCycle just gave this switch, so held[n] pairs with starts[n].
void endSwitch(int64_t start) {
    const uint64_t n = probe.switches.load(std::memory_order_relaxed) - 1;
    std::atomic_ref<int64_t>(probe.held[n % BenchProbe::kRing])
        .store(now() - start, std::memory_order_relaxed);
}

// An earlier cycle still open here got no end before this switch, so it counts as unfinished and
// its times are overwritten. startNs and deadlineNs are stored before the release of open, so
// finishCycle's exchange that sees 1 also sees them.
void beginCycle(int64_t start, int64_t deadline) {
    if (probe.open.load(std::memory_order_acquire) == 1)
        probe.unfinished.fetch_add(1, std::memory_order_relaxed);
    probe.startNs.store(start, std::memory_order_relaxed);
    probe.deadlineNs.store(deadline, std::memory_order_relaxed);
    probe.open.store(1, std::memory_order_release);
    const uint64_t n = probe.switches.load(std::memory_order_relaxed);
    std::atomic_ref<int64_t>(probe.starts[n % BenchProbe::kRing])
        .store(start, std::memory_order_relaxed);
    probe.switches.store(n + 1, std::memory_order_release);
}

// The record's system time arrives as two 32-bit halves. A zero stamp means no deadline was given,
// so the deadline falls back to the call time and fromDeadline equals fromCall. When the host does
// not collect notices, the cycle ends here once its switch returns; otherwise notice ends it.
TimeInfoRecord* timedSwitch(TimeInfoRecord* time, int32_t index, int32_t flag) {
    const int64_t start = now();
    const uint64_t stamp = (uint64_t{time->systemTime.high} << 32) | time->systemTime.low;
    beginCycle(start, stamp != 0 ? static_cast<int64_t>(stamp) : start);
    TimeInfoRecord* result = hostCallbacks.onBufferSwitchTimeInfo(time, index, flag);
    endSwitch(start);
    if (probe.collects.load(std::memory_order_relaxed) == 0) finishCycle(now());
    return result;
}

// A plain switch carries no time record, so its deadline is its own call time.
void timedPlainSwitch(int32_t index, int32_t flag) {
    const int64_t start = now();
    beginCycle(start, start);
    hostCallbacks.onBufferSwitch(index, flag);
    endSwitch(start);
    if (probe.collects.load(std::memory_order_relaxed) == 0) finishCycle(now());
}

void forwardRate(double rate) {
    hostCallbacks.onSampleRateChanged(rate);
}

int32_t forwardMessage(int32_t selector, int32_t value, void* message, double* option) {
    return hostCallbacks.onDriverMessage(selector, value, message, option);
}

// Handed to the wrapped driver in place of the host's callbacks: both switch kinds go through the
// timing above, and the rate and message slots pass straight on to hostCallbacks.
const DriverCallbacks timedCallbacks = {timedPlainSwitch, forwardRate, forwardMessage, timedSwitch};

// snprintf cuts the text at size - 1 characters and always terminates it.
void copyName(char* field, size_t size, const char* text) {
    std::snprintf(field, size, "%s", text);
}

// Called by the host for every output-ready notice; its answer at open is the probe.
int32_t notice(int32_t answer) {
    if (probe.running.load(std::memory_order_acquire) == 0) {
        probe.collects.store(answer == 0 ? 1 : 0, std::memory_order_relaxed);
        return answer;
    }
    probe.notices.fetch_add(1, std::memory_order_relaxed);
    if (probe.collects.load(std::memory_order_relaxed) != 0) finishCycle(now());
    return answer;
}

// ---- Manual: float inputs and outputs (two unless the probe says otherwise), no clock --------

class ManualDriver final : public test::StubDriver<ManualDriver> {
public:
    // Read from the probe on each call, so the size the benchmark sets must stay put while the
    // device is open; the rate is fixed at 48000.
    int32_t frames() const { return probe.frames; }
    double rate() const { return 48000.0; }
    int32_t channels(bool) const { return channelCount(); }
    int32_t sampleType(bool, int32_t) const { return kFloat32; }
    // No channel is active until createBuffers has made buffers.
    int32_t channelActive(bool, int32_t) const { return buffers_.empty() ? 0 : 1; }

    void getDriverName(char* name) override { copyName(name, 32, "ZAVO Bench Manual"); }
    // Refuses to start without buffers; position restarts at 0, so the first switch zavoBenchCycle
    // makes reports sample position 0.
    int32_t start() override {
        if (buffers_.empty()) return plugin::failures::kInvalidState;
        position = 0;
        probe.running.store(1, std::memory_order_release);
        return 0;
    }
    int32_t stop() override {
        probe.running.store(0, std::memory_order_release);
        return 0;
    }
    int32_t getSamplePosition(WideValue* pos, WideValue* stamp) override {
        *pos = plugin::toWide(static_cast<uint64_t>(position));
        *stamp = plugin::toWide(static_cast<uint64_t>(now()));
        return 0;
    }
    // Only probe.frames is accepted as the buffer size, and only channel indexes below
    // channelCount(). Running is cleared first, so zavoBenchCycle returns false while
    // hostCallbacks is replaced.
    int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* callbacks) override {
        if (infos == nullptr || callbacks == nullptr || bufferSize != probe.frames) return kInvalid;
        for (int32_t i = 0; i < count; ++i)
            if (infos[i].channel < 0 || infos[i].channel >= channelCount()) return kInvalid;
        probe.running.store(0, std::memory_order_release);
        hostCallbacks = *callbacks;
        // Two halves per requested channel: buffers_[2i] and buffers_[2i + 1]. Their data
        // pointers, handed out below, stay valid until disposeBuffers or the next createBuffers,
        // because the inner vectors are never resized.
        buffers_.assign(static_cast<size_t>(count) * 2,
                        std::vector<float>(static_cast<size_t>(bufferSize), 0.0f));
        for (int32_t i = 0; i < count; ++i) {
            infos[i].buffers[0] = buffers_[2 * i].data();
            infos[i].buffers[1] = buffers_[2 * i + 1].data();
            // Inputs carry a small signal, so that the clients copy something.
            if (infos[i].isInput)
                for (int h = 0; h < 2; ++h)
                    for (size_t f = 0; f < buffers_[2 * i + h].size(); ++f)
                        buffers_[2 * i + h][f] = 0.25f * static_cast<float>((f & 7) - 4) / 4.0f;
        }
        return 0;
    }
    int32_t disposeBuffers() override {
        probe.running.store(0, std::memory_order_release);
        buffers_.clear();
        return 0;
    }
    // With takesNotices 1 the answer is 0, so the host's probe at open makes it collect.
    int32_t outputReady() override { return notice(probe.takesNotices ? 0 : kNotSupported); }

private:
    friend class plugin::DriverObject<ManualDriver>;
    // Private, with DriverObject as friend, so only DriverObject can destroy a ManualDriver.
    ~ManualDriver() = default;
    std::vector<std::vector<float>> buffers_;
};

// ---- Stopwatch: every slot forwarded to the wrapped driver ------------------------------------

class StopwatchDriver final : public plugin::DriverObject<StopwatchDriver> {
public:
    explicit StopwatchDriver(ZavoDriver* inner) : inner_(inner) {}
    int32_t init(uint32_t handle) override { return inner_->init(handle); }
    void getDriverName(char* name) override { inner_->getDriverName(name); }
    int32_t getDriverVersion() override { return inner_->getDriverVersion(); }
    void getErrorMessage(char* text) override { inner_->getErrorMessage(text); }
    int32_t start() override {
        // Running first: the wrapped clock may switch before start returns.
        probe.running.store(1, std::memory_order_release);
        const int32_t result = inner_->start();
        if (result != 0) probe.running.store(0, std::memory_order_release);
        return result;
    }
    // The wrapped driver stops first; running stays 1 until its clock has stopped.
    int32_t stop() override {
        const int32_t result = inner_->stop();
        probe.running.store(0, std::memory_order_release);
        return result;
    }
    int32_t getChannels(int32_t* inputs, int32_t* outputs) override {
        return inner_->getChannels(inputs, outputs);
    }
    int32_t getLatencies(int32_t* input, int32_t* output) override {
        return inner_->getLatencies(input, output);
    }
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity) override {
        return inner_->getBufferSize(minimum, maximum, preferred, granularity);
    }
    int32_t canSampleRate(double rate) override { return inner_->canSampleRate(rate); }
    int32_t getSampleRate(double* rate) override { return inner_->getSampleRate(rate); }
    int32_t setSampleRate(double rate) override { return inner_->setSampleRate(rate); }
    int32_t getClockSources(ClockSourceRecord* sources, int32_t* count) override {
        return inner_->getClockSources(sources, count);
    }
    int32_t setClockSource(int32_t index) override { return inner_->setClockSource(index); }
    int32_t getSamplePosition(WideValue* pos, WideValue* stamp) override {
        return inner_->getSamplePosition(pos, stamp);
    }
    int32_t getChannelInfo(ChannelInfoRecord* info) override {
        return inner_->getChannelInfo(info);
    }
    // A null callback table passes through untouched. Otherwise the host's table is saved for the
    // forwarding functions, and the wrapped driver gets timedCallbacks instead.
    int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* callbacks) override {
        if (callbacks == nullptr) return inner_->createBuffers(infos, count, bufferSize, nullptr);
        hostCallbacks = *callbacks;
        return inner_->createBuffers(infos, count, bufferSize, &timedCallbacks);
    }
    int32_t disposeBuffers() override { return inner_->disposeBuffers(); }
    int32_t controlPanel() override { return inner_->controlPanel(); }
    int32_t future(int32_t selector, void* option) override {
        return inner_->future(selector, option);
    }
    // The wrapped driver's own answer is what the host's probe at open sees.
    int32_t outputReady() override { return notice(inner_->outputReady()); }

private:
    friend class plugin::DriverObject<StopwatchDriver>;
    // The last release of this object is the one of the wrapped driver.
    ~StopwatchDriver() { inner_->release(); }
    ZavoDriver* inner_;
};

}  // namespace

// Manual instances are built here. A stopwatch loads probe.wrappedLibrary, which the benchmark
// must set beforehand, and asks its zavoCreateInstance for probe.wrappedClass. Any failure leaves
// *object null.
extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(
    const ZavoClassId* classId, const ZavoClassId*, void** object) {
    constexpr auto kClassNotAvailable = static_cast<int32_t>(0x80040111);
    constexpr auto kFailed = static_cast<int32_t>(0x80004005);
    if (object == nullptr || classId == nullptr) return kFailed;
    *object = nullptr;
    if (*classId == bench::kManualDriverClassId) {
        auto* driver = new (std::nothrow) ManualDriver();
        if (driver == nullptr) return kFailed;
        *object = static_cast<ZavoDriver*>(driver);
        return 0;
    }
    // Any class id other than the two bench classes gets kClassNotAvailable.
    if (!(*classId == bench::kStopwatchDriverClassId)) return kClassNotAvailable;
    void* library = dlopen(probe.wrappedLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) return kFailed;
    using Create = int32_t (*)(const ZavoClassId*, const ZavoClassId*, void**);
    auto create = reinterpret_cast<Create>(dlsym(library, "zavoCreateInstance"));
    void* inner = nullptr;
    if (create == nullptr || create(&probe.wrappedClass, classId, &inner) != 0 || inner == nullptr)
        return kFailed;
    auto* driver = new (std::nothrow) StopwatchDriver(static_cast<ZavoDriver*>(inner));
    if (driver == nullptr) return kFailed;
    *object = static_cast<ZavoDriver*>(driver);
    return 0;
}

extern "C" __attribute__((visibility("default"))) BenchProbe* zavoBenchProbe() {
    return &probe;
}

extern "C" __attribute__((visibility("default"))) int64_t zavoBenchNow() {
    return now();
}

// Makes one switch on the caller's thread with the current time as system time, so beginCycle's
// later start makes fromDeadline slightly larger than fromCall. Position advances only after the
// switch, so at 256 frames the records carry 0, 256, 512 and so on.
extern "C" __attribute__((visibility("default"))) bool zavoBenchCycle(int32_t index) {
    if (probe.running.load(std::memory_order_acquire) == 0 ||
        hostCallbacks.onBufferSwitchTimeInfo == nullptr)
        return false;
    TimeInfoRecord time{};
    const auto stamp = static_cast<uint64_t>(now());
    const auto pos = static_cast<uint64_t>(position);
    time.systemTime = plugin::toWide(stamp);
    time.samplePosition = plugin::toWide(pos);
    timedSwitch(&time, index, 1);
    position += probe.frames;
    return true;
}
