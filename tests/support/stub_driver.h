#pragma once
// The plain device of the test, benchmark and fuzz drivers: the slots such a driver answers
// alike, from a few facts its class gives. A template on the driver class, so that the
// object's virtual functions stay the interface's slots and nothing else. The class gives
//
//   int32_t frames() const                          the one buffer size, also both latencies
//   double rate() const                             the one sample rate
//   int32_t channels(bool input) const
//   int32_t sampleType(bool input, int32_t channel) const
//   int32_t channelActive(bool input, int32_t channel) const   (optional; else 0)
//
// and its name, buffers and output-ready notice; it overrides whatever else it makes its
// own. The rest: init accepts, version 1, start and stop succeed, one clock source
// "Internal", the position 0 at time 0, neither control panel nor extension calls.
// Header-only: the drivers are plug-in libraries that link nothing of the tests.

#include <cstdint>

#include "drivers/zavo_driver.h"
#include "plugins/common/channel_info.h"
#include "plugins/common/clock_sources.h"
#include "plugins/common/driver_object.h"
#include "plugins/common/failure_codes.h"

namespace zavo::test {

template <typename Derived>
class StubDriver : public plugin::DriverObject<Derived> {
public:
    int32_t init(uint32_t) override { return 1; }
    int32_t getDriverVersion() override { return 1; }
    int32_t start() override { return 0; }
    int32_t stop() override { return 0; }
    int32_t getChannels(int32_t* inputs, int32_t* outputs) override {
        if (inputs == nullptr || outputs == nullptr) return plugin::failures::kInvalidArgument;
        *inputs = self().channels(true);
        *outputs = self().channels(false);
        return 0;
    }
    int32_t getLatencies(int32_t* input, int32_t* output) override {
        if (input == nullptr || output == nullptr) return plugin::failures::kInvalidArgument;
        *input = *output = self().frames();
        return 0;
    }
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity) override {
        if (minimum == nullptr || maximum == nullptr || preferred == nullptr ||
            granularity == nullptr)
            return plugin::failures::kInvalidArgument;
        *minimum = *maximum = *preferred = self().frames();
        *granularity = 0;
        return 0;
    }
    int32_t canSampleRate(double rate) override {
        return rate == self().rate() ? 0 : plugin::failures::kNotSupported;
    }
    int32_t getSampleRate(double* rate) override {
        if (rate == nullptr) return plugin::failures::kInvalidArgument;
        *rate = self().rate();
        return 0;
    }
    int32_t setSampleRate(double rate) override { return canSampleRate(rate); }
    int32_t getClockSources(ClockSourceRecord* sources, int32_t* count) override {
        return plugin::describeClockSources(sources, count, 1, 0, "Internal");
    }
    int32_t setClockSource(int32_t index) override {
        return plugin::checkClockSource(index, 1) ? plugin::failures::kInvalidArgument : 0;
    }
    int32_t getSamplePosition(WideValue* position, WideValue* timeStamp) override {
        if (position == nullptr || timeStamp == nullptr) return plugin::failures::kInvalidArgument;
        *position = WideValue{0, 0};
        *timeStamp = WideValue{0, 0};
        return 0;
    }
    int32_t getChannelInfo(ChannelInfoRecord* info) override {
        if (info == nullptr) return plugin::failures::kInvalidArgument;
        const bool input = info->isInput != 0;
        const int32_t c = info->channel;
        if (c < 0 || c >= self().channels(input)) return plugin::failures::kInvalidArgument;
        plugin::nameChannel(*info, self().channelActive(input, c), self().sampleType(input, c), {});
        return 0;
    }
    int32_t controlPanel() override { return plugin::failures::kNotSupported; }
    int32_t future(int32_t, void*) override { return plugin::failures::kNotSupported; }

    int32_t channelActive(bool, int32_t) const { return 0; }

protected:
    ~StubDriver() = default;

private:
    const Derived& self() const { return static_cast<const Derived&>(*this); }
};

}  // namespace zavo::test
