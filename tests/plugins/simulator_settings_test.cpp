// What the simulator reports and accepts, from its Settings values.

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugins/simulator_fixture.h"

namespace zavo::test {
namespace {

// Sets the channel and direction before the call and returns the filled record; the call's result
// code goes to `result` when one is passed.
ChannelInfoRecord channelInfo(ZavoDriver* driver, int32_t channel, bool input,
                              int32_t* result = nullptr) {
    ChannelInfoRecord info{};
    info.channel = channel;
    info.isInput = input ? 1 : 0;
    int32_t r = driver->getChannelInfo(&info);
    if (result != nullptr) *result = r;
    return info;
}

// Allocates one record beyond `capacity` and fills every byte with 0xAB, so a write past the
// capacity shows in the extra record. `count` goes in as the capacity and comes back as the number
// reported. EXPECT_EQ is used because ASSERT macros cannot appear in a function that returns a
// value.
std::vector<ClockSourceRecord> clockSources(ZavoDriver* driver, int32_t capacity, int32_t* count) {
    std::vector<ClockSourceRecord> sources(static_cast<size_t>(capacity) + 1);
    std::memset(sources.data(), 0xAB, sources.size() * sizeof(ClockSourceRecord));
    *count = capacity;
    EXPECT_EQ(driver->getClockSources(sources.data(), count), 0);
    return sources;
}

// With an empty registry root, every value must come from the defaults.
TEST(SimulatorSettings, DefaultsWithoutAnyRegistryKey) {
    TempRegistry registry;
    DriverRef driver;
    ASSERT_NE(driver.get(), nullptr);
    // init reports success with a nonzero value; the failInit test below expects 0 from it.
    EXPECT_NE(driver->init(0), 0);

    char name[32];
    driver->getDriverName(name);
    EXPECT_STREQ(name, "ZAVO Simulator");

    int32_t inputs = -1, outputs = -1;
    EXPECT_EQ(driver->getChannels(&inputs, &outputs), 0);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(outputs, 2);
    for (bool input : {true, false}) {
        for (int32_t c = 0; c < 2; ++c) {
            ChannelInfoRecord info = channelInfo(driver.get(), c, input);
            // Every channel has type 19 unless a setting names another.
            EXPECT_EQ(info.sampleType, 19);
            // No channel is active before createBuffers.
            EXPECT_EQ(info.isActive, 0);
            // driverValue equals the channel's index.
            EXPECT_EQ(info.driverValue, c);
            EXPECT_EQ(std::string(info.name),
                      std::string(input ? "Input " : "Output ") + std::to_string(c + 1));
        }
    }

    int32_t minimum, maximum, preferred, granularity;
    EXPECT_EQ(driver->getBufferSize(&minimum, &maximum, &preferred, &granularity), 0);
    EXPECT_EQ(minimum, 32);
    EXPECT_EQ(maximum, 8192);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(granularity, -1);

    int32_t inLatency, outLatency;
    EXPECT_EQ(driver->getLatencies(&inLatency, &outLatency), 0);
    // Both latencies equal the preferred buffer size of 256 while no buffers exist.
    EXPECT_EQ(inLatency, 256);
    EXPECT_EQ(outLatency, 256);

    double rate = 0;
    EXPECT_EQ(driver->getSampleRate(&rate), 0);
    EXPECT_EQ(rate, 48000.0);
    // outputReady succeeds by default; the "outputReady" setting of 0 in the next test makes it
    // fail.
    EXPECT_EQ(driver->outputReady(), 0);

    int32_t count = 0;
    // A capacity of 256 is far above the single default source.
    auto sources = clockSources(driver.get(), 256, &count);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(sources[0].index, 0);
    EXPECT_EQ(sources[0].isCurrentSource, 1);
    EXPECT_EQ(sources[0].associatedChannel, -1);
    EXPECT_STREQ(sources[0].name, "Internal");

    // The default rate list; each of its rates is accepted.
    for (double accepted : {44100.0, 48000.0, 88200.0, 96000.0})
        EXPECT_EQ(driver->canSampleRate(accepted), 0) << accepted;
    // Rates outside the default list are refused, and 0 is refused as well.
    for (double refused : {22050.0, 192000.0, 0.0}) EXPECT_NE(driver->canSampleRate(refused), 0);
}

// Sets every value the simulator reads and checks that each one shows through its call.
TEST(SimulatorSettings, HonoursEveryValue) {
    TempRegistry registry;
    registry.set("name", "Bench Box");
    registry.set("inputs", "200");
    registry.set("outputs", "130");
    registry.set("sampleType", "16");
    registry.set("inputSampleType", "18");
    registry.set("inputSampleType.5", "3");
    // The last output, 129, gets type 99.
    registry.set("outputSampleType.129", "99");
    registry.set("bufferMin", "64");
    registry.set("bufferMax", "16384");
    // 12000 is reported as the preferred size as set, even though it is not a power of two, which
    // createBuffers refuses.
    registry.set("bufferSize", "12000");
    registry.set("bufferGranularity", "16");
    registry.set("sampleRate", "44100");
    // The list is read with a space after the comma.
    registry.set("rates", "44100, 96000");
    registry.set("inputLatency", "300");
    registry.set("outputLatency", "400");
    registry.set("clockSources", "300");
    registry.set("outputReady", "0");
    // The value that future(3) must return.
    registry.set("future.3", "77");
    DriverRef driver;
    ASSERT_NE(driver.get(), nullptr);

    char name[32];
    driver->getDriverName(name);
    EXPECT_STREQ(name, "Bench Box");

    int32_t inputs, outputs;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 200);
    EXPECT_EQ(outputs, 130);
    // "inputSampleType" applies to every input; channel 5 has its own type.
    EXPECT_EQ(channelInfo(driver.get(), 0, true).sampleType, 18);
    EXPECT_EQ(channelInfo(driver.get(), 5, true).sampleType, 3);
    // The last input, 199, has no key of its own and falls back to 18.
    EXPECT_EQ(channelInfo(driver.get(), 199, true).sampleType, 18);
    // Outputs with no outputSampleType keys take "sampleType".
    EXPECT_EQ(channelInfo(driver.get(), 0, false).sampleType, 16);
    EXPECT_EQ(channelInfo(driver.get(), 129, false).sampleType, 99);
    int32_t result = 0;
    // Index 200 is one past the last of the 200 inputs.
    channelInfo(driver.get(), 200, true, &result);
    EXPECT_NE(result, 0);
    channelInfo(driver.get(), -1, false, &result);
    EXPECT_NE(result, 0);

    int32_t minimum, maximum, preferred, granularity;
    driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    EXPECT_EQ(minimum, 64);
    EXPECT_EQ(maximum, 16384);
    EXPECT_EQ(preferred, 12000);
    EXPECT_EQ(granularity, 16);

    int32_t inLatency, outLatency;
    driver->getLatencies(&inLatency, &outLatency);
    EXPECT_EQ(inLatency, 300);
    EXPECT_EQ(outLatency, 400);

    double rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 44100.0);
    EXPECT_EQ(driver->canSampleRate(96000.0), 0);
    // 48000 is not in the configured list, so it is refused, and setSampleRate then leaves the
    // rate at 44100.
    EXPECT_NE(driver->canSampleRate(48000.0), 0);
    EXPECT_NE(driver->setSampleRate(48000.0), 0);
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 44100.0);
    // 96000 is in the list, so the rate changes.
    EXPECT_EQ(driver->setSampleRate(96000.0), 0);
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 96000.0);

    // The "outputReady" setting of 0 makes outputReady report failure.
    EXPECT_NE(driver->outputReady(), 0);
    EXPECT_EQ(driver->future(3, nullptr), 77);
    // No "future.4" key exists, so the call returns a nonzero result.
    EXPECT_NE(driver->future(4, nullptr), 0);
}

TEST(SimulatorSettings, ClockSourcesBeyondTheCapacityAreCut) {
    TempRegistry registry;
    registry.set("clockSources", "300");
    DriverRef driver;

    int32_t count = 0;
    // 300 sources are configured but the capacity is 256, so the count is cut to 256.
    auto sources = clockSources(driver.get(), 256, &count);
    EXPECT_EQ(count, 256);
    // Sources are named by their index, starting from 0.
    EXPECT_STREQ(sources[255].name, "Source 255");
    EXPECT_EQ(sources[255].index, 255);
    // Nothing beyond the capacity is touched.
    EXPECT_EQ(sources[256].index, static_cast<int32_t>(0xABABABAB));

    // A capacity above 300 reports all 300 sources.
    sources = clockSources(driver.get(), 1000, &count);
    EXPECT_EQ(count, 300);
    EXPECT_STREQ(sources[299].name, "Source 299");

    // 299 is the last valid index; 300 and -1 are out of range.
    EXPECT_EQ(driver->setClockSource(299), 0);
    EXPECT_NE(driver->setClockSource(300), 0);
    EXPECT_NE(driver->setClockSource(-1), 0);
    sources = clockSources(driver.get(), 1000, &count);
    // Selecting 299 moves the current flag away from source 0.
    EXPECT_EQ(sources[0].isCurrentSource, 0);
    EXPECT_EQ(sources[299].isCurrentSource, 1);

    count = 0;
    // A null array with a count of 0 succeeds and leaves the count at 0.
    EXPECT_EQ(driver->getClockSources(nullptr, &count), 0);
    EXPECT_EQ(count, 0);
}

TEST(SimulatorSettings, ChannelCountsAndZeroClockSources) {
    TempRegistry registry;
    registry.set("inputs", "0");
    registry.set("outputs", "5000");  // beyond the bound: the bound
    registry.set("clockSources", "0");
    DriverRef driver;
    int32_t inputs, outputs;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 0);
    // 5000 outputs are cut to 1024.
    EXPECT_EQ(outputs, 1024);
    int32_t count = 0;
    clockSources(driver.get(), 256, &count);
    EXPECT_EQ(count, 0);
    // With no sources at all, index 0 cannot be selected.
    EXPECT_NE(driver->setClockSource(0), 0);
}

// Values that are not words, decimals or negative numbers of the right kind, an empty value and an
// unknown mode must not change anything that depends on them.
TEST(SimulatorSettings, UnreadableValuesKeepTheirDefaults) {
    TempRegistry registry;
    registry.set("inputs", "two");
    registry.set("sampleType", "19.5");
    registry.set("sampleRate", "-48000");
    registry.set("rates", "44100,fast");
    registry.set("bufferSize", "");
    registry.set("outputReady", "2");
    registry.set("input", "noise");
    DriverRef driver;
    int32_t inputs, outputs;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 2);
    EXPECT_EQ(channelInfo(driver.get(), 0, true).sampleType, 19);
    double rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 48000.0);
    // A list with one unreadable entry is dropped whole, so the default list, which includes
    // 88200, stays.
    EXPECT_EQ(driver->canSampleRate(88200.0), 0);
    int32_t minimum, maximum, preferred, granularity;
    driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(driver->outputReady(), 0);
}

// A rate that is not a finite number of hertz within 1 .. 10,000,000 would give the clock a
// period of zero or beyond any count of nanoseconds: it is refused like any malformed value.
TEST(SimulatorSettings, RatesNoClockCanKeepAreRefused) {
    // Each bad value goes both into the rate and into the list. Since the whole list is refused,
    // 32000 is refused too.
    for (const char* bad : {"inf", "-inf", "nan", "1e300", "1e-300", "0.5", "1.5e7"}) {
        SCOPED_TRACE(bad);
        TempRegistry registry;
        registry.set("sampleRate", bad);
        registry.set("rates", std::string("32000,") + bad);
        DriverRef driver;
        double rate = 0;
        driver->getSampleRate(&rate);
        EXPECT_EQ(rate, 48000.0);
        EXPECT_EQ(driver->canSampleRate(88200.0), 0);  // the default list stays
        EXPECT_NE(driver->canSampleRate(32000.0), 0);
    }
    // The two bounds themselves, 1 and 10,000,000, are accepted.
    TempRegistry registry;
    registry.set("sampleRate", "1");
    registry.set("rates", "1,10000000");
    DriverRef driver;
    double rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 1.0);
    EXPECT_EQ(driver->canSampleRate(1.0e7), 0);
}

// Value names written in other cases are still read.
TEST(SimulatorSettings, ValueNamesIgnoreCase) {
    TempRegistry registry;
    registry.set("INPUTS", "7");
    registry.set("OutputSampleType.1", "24");
    DriverRef driver;
    int32_t inputs, outputs;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 7);
    EXPECT_EQ(channelInfo(driver.get(), 1, false).sampleType, 24);
    // Output 0 has no key of its own and keeps the default type.
    EXPECT_EQ(channelInfo(driver.get(), 0, false).sampleType, 19);
}

TEST(SimulatorClasses, ServesRegisteredClassIdsWithTheirOwnSettings) {
    TempRegistry registry;
    const ZavoClassId other = {
        0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    // The key is matched whatever the case of its name.
    registry.set("inputs", "9", "{12345678-9abc-def0-0123-456789abcdef}");
    // Without a class key, set() writes under the default simulator class.
    registry.set("inputs", "3");

    // A driver created from the other class id reads the settings under that class's key.
    DriverRef second(other);
    ASSERT_NE(second.get(), nullptr);
    int32_t inputs, outputs;
    second->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 9);

    DriverRef first;
    ASSERT_NE(first.get(), nullptr);
    first->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 3);

    const ZavoClassId unknown = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    // Set to a non-null value first, so the test can see the loader clear it.
    ZavoDriver* object = reinterpret_cast<ZavoDriver*>(1);
    // An unknown class id gives a negative result.
    EXPECT_LT(createSimulator(&object, unknown), 0);
    EXPECT_EQ(object, nullptr);
}

// createSimulator returns with one reference: addRef gives 2, queryInterface raises it to 3, and
// the three releases count 2, 1 and 0.
TEST(SimulatorClasses, ReferencesCountUpAndDown) {
    TempRegistry registry;
    ZavoDriver* driver = nullptr;
    ASSERT_EQ(createSimulator(&driver), 0);
    EXPECT_EQ(driver->addRef(), 2u);
    void* same = nullptr;
    EXPECT_EQ(driver->queryInterface(&kSimulatorClassId, &same), 0);
    EXPECT_EQ(same, driver);
    EXPECT_EQ(driver->release(), 2u);
    EXPECT_EQ(driver->release(), 1u);
    EXPECT_EQ(driver->release(), 0u);
}

// The "failInstantiate" setting makes creation fail with this exact code and clear the pointer.
TEST(SimulatorFailures, InstantiationRefused) {
    TempRegistry registry;
    registry.set("failInstantiate", "1");
    ZavoDriver* driver = reinterpret_cast<ZavoDriver*>(1);
    EXPECT_EQ(createSimulator(&driver), static_cast<int32_t>(0x80004005));
    EXPECT_EQ(driver, nullptr);
}

// init returns 0 here, the failure value, and getErrorMessage gives at most 123 characters plus a
// terminator.
TEST(SimulatorFailures, InitialisationRefusedWithItsTextCut) {
    TempRegistry registry;
    std::string text = "The simulated device is unplugged. ";
    while (text.size() < 200) text += "x";
    registry.set("failInit", text);
    DriverRef driver;
    EXPECT_EQ(driver->init(0), 0);
    char message[124];
    // Filled with 'Z' so that a missing terminator would make the string comparison run past the
    // text.
    std::memset(message, 'Z', sizeof message);
    driver->getErrorMessage(message);
    EXPECT_EQ(std::string(message), text.substr(0, 123));
}

// The first part runs in its own scope so its driver and host are gone before the second pair is
// made, since only one RecordingHost may exist at a time.
TEST(SimulatorFailures, BufferCreationAndStartRefused) {
    TempRegistry registry;
    registry.set("failCreateBuffers", "1");
    {
        DriverRef driver;
        RecordingHost host(driver.get());
        int stale = 0;  // addresses a refused request must not leave behind
        // Both halves start pointing at `stale`, so the test can see whether a refused request
        // clears them.
        BufferInfo infos[2] = {{1, 0, {&stale, &stale}}, {0, 1, {&stale, &stale}}};
        EXPECT_NE(driver->createBuffers(infos, 2, 256, host.callbacks()), 0);
        for (const BufferInfo& b : infos) {
            EXPECT_EQ(b.buffers[0], nullptr);
            EXPECT_EQ(b.buffers[1], nullptr);
        }
        // With no buffers created, start is refused as well.
        EXPECT_NE(driver->start(), 0);
    }
    // Changed before the next DriverRef is created, which therefore reads failCreateBuffers 0 and
    // failStart 1.
    registry.set("failCreateBuffers", "0");
    registry.set("failStart", "1");
    DriverRef driver;
    RecordingHost host(driver.get());
    BufferInfo infos[1] = {{0, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, 256, host.callbacks()), 0);
    EXPECT_NE(driver->start(), 0);
    char message[124];
    driver->getErrorMessage(message);
    // The error message names the setting that caused the failure.
    EXPECT_NE(std::string(message).find("failStart"), std::string::npos);
    // After 50 ms without a single cycle, the refused start has not run the clock.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(host.cycleCount(), 0u);
}

TEST(SimulatorFailures, StartRefusedWhenTheCaptureFileCantBeCreated) {
    TempRegistry registry;
    // The directory does not exist, so the capture file cannot be created at start.
    registry.set("capture", registry.scratchPath("no/such/dir/out.wav"));
    DriverRef driver;
    RecordingHost host(driver.get());
    BufferInfo infos[1] = {{0, 0, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 1, 256, host.callbacks()), 0);
    EXPECT_NE(driver->start(), 0);
    char message[124];
    driver->getErrorMessage(message);
    // rfind with position 0 returns 0 only when the message begins with "capture".
    EXPECT_EQ(std::string(message).rfind("capture", 0), 0u) << message;
}

// One createBuffers request that must be refused; `what` labels failures.
struct BadRequest {
    const char* what;
    std::vector<BufferInfo> infos;
    int32_t bufferSize;
    bool withCallbacks;
};

TEST(SimulatorFailures, InvalidBufferRequestsAreRefused) {
    TempRegistry registry;
    registry.set("inputs", "4");
    registry.set("outputs", "2");
    DriverRef driver;
    RecordingHost host(driver.get());
    // Each request breaks one rule: sizes outside the default range 32 .. 8192 or not a power of
    // two, channels beyond the 4 inputs or 2 outputs, a negative channel, one input requested
    // twice, or no callbacks.
    const std::vector<BadRequest> requests = {
        {"size zero", {{1, 0, {}}}, 0, true},
        {"negative size", {{1, 0, {}}}, -256, true},
        {"below the minimum", {{1, 0, {}}}, 16, true},
        {"above the maximum", {{1, 0, {}}}, 16384, true},
        {"not a power of two", {{1, 0, {}}}, 96, true},
        {"input out of range", {{1, 4, {}}}, 256, true},
        {"output out of range", {{0, 2, {}}}, 256, true},
        {"negative channel", {{0, -1, {}}}, 256, true},
        {"channel twice", {{1, 1, {}}, {0, 1, {}}, {1, 1, {}}}, 256, true},
        {"no callbacks", {{1, 0, {}}}, 256, false},
    };
    // Taken by value, so each request's buffer pointers start out empty and the check below sees
    // only what the driver wrote.
    for (BadRequest r : requests) {
        EXPECT_NE(driver->createBuffers(r.infos.data(), static_cast<int32_t>(r.infos.size()),
                                        r.bufferSize, r.withCallbacks ? host.callbacks() : nullptr),
                  0)
            << r.what;
        // A refused request leaves no buffer address behind.
        for (const BufferInfo& b : r.infos) EXPECT_EQ(b.buffers[0], nullptr) << r.what;
    }
    EXPECT_NE(driver->start(), 0) << "no buffers exist after refused requests";
    // With no buffers, disposeBuffers has nothing to dispose and is refused.
    EXPECT_NE(driver->disposeBuffers(), 0);
}

TEST(SimulatorBuffers, CreatesTwoHalvesOfTheChannelsWidthAndMarksThemActive) {
    TempRegistry registry;
    registry.set("inputs", "200");
    registry.set("inputSampleType.150", "17");
    registry.set("outputSampleType.0", "16");
    registry.set("outputSampleType.1", "42");
    DriverRef driver;
    RecordingHost host(driver.get());
    // Input 150 of type 17, output 0 of type 16 and output 1 of the unknown type 42.
    BufferInfo infos[3] = {{1, 150, {}}, {0, 0, {}}, {0, 1, {}}};
    ASSERT_EQ(driver->createBuffers(infos, 3, 512, host.callbacks()), 0);
    const size_t widths[3] = {3, 2, 4};  // packed 24-bit, 16-bit, unknown type
    for (size_t i = 0; i < 3; ++i) {
        auto* half0 = static_cast<uint8_t*>(infos[i].buffers[0]);
        auto* half1 = static_cast<uint8_t*>(infos[i].buffers[1]);
        ASSERT_NE(half0, nullptr);
        // The second half starts right after the first: 512 frames times the sample width.
        EXPECT_EQ(half1 - half0, static_cast<ptrdiff_t>(512 * widths[i]));
        // Both halves are writable to their last byte (the sanitizer build checks the bound).
        half1[512 * widths[i] - 1] = 0x5A;
    }
    EXPECT_EQ(channelInfo(driver.get(), 150, true).isActive, 1);
    // Only the channels that were requested become active.
    EXPECT_EQ(channelInfo(driver.get(), 149, true).isActive, 0);
    EXPECT_EQ(channelInfo(driver.get(), 1, false).isActive, 1);
    int32_t inLatency, outLatency;
    driver->getLatencies(&inLatency, &outLatency);
    // The input latency now follows the created buffer size of 512.
    EXPECT_EQ(inLatency, 512);

    EXPECT_EQ(driver->disposeBuffers(), 0);
    EXPECT_EQ(channelInfo(driver.get(), 150, true).isActive, 0);
    // After disposal, the channel is inactive again and start is refused.
    EXPECT_NE(driver->start(), 0);
}

}  // namespace
}  // namespace zavo::test
