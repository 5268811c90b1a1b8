// The ALSA plug-in on its own, created through the real loader and driven by a small host:
// which sample type each device format becomes, that the bytes the host writes reach the
// device in frame order, that captured frames reach the input buffers, how output-ready
// notices and their absence decide what is played, rates, sizes and refusals.

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "tests/plugins_alsa/alsa_fixture.h"
#include "tests/support/statistics_file.h"

namespace zavo::test {
namespace {

// Every test here hands createBuffers this many frames per half, and all expected offsets below
// are whole multiples of it.
constexpr int32_t kPeriod = 256;

// The host side: the driver's entry points, recording every cycle. One host at a time.
class CycleHost {
public:
    // What one buffer switch delivered. Position, stamp and rate stay zero when the driver calls
    // onBufferSwitch, which passes no time record.
    struct Cycle {
        int index = 0;
        uint64_t position = 0;
        uint64_t stamp = 0;
        double rate = 0.0;
    };

    // The callbacks are captureless lambdas, which can convert to plain function pointers, so they
    // cannot hold this. They find the host through the single static slot instead. A second host
    // would take over the callbacks of the first.
    CycleHost() {
        current() = this;
        callbacks_.onBufferSwitch = [](int32_t index, int32_t) {
            current()->record(index, nullptr);
        };
        callbacks_.onSampleRateChanged = [](double) {};
        callbacks_.onDriverMessage = [](int32_t, int32_t, void*, double*) -> int32_t { return 0; };
        // The record is handed back unchanged as the callback's result.
        callbacks_.onBufferSwitchTimeInfo = [](TimeInfoRecord* time, int32_t index, int32_t) {
            current()->record(index, time);
            return time;
        };
    }
    // The driver must be stopped before its host is destroyed, since every callback goes through
    // this slot.
    ~CycleHost() { current() = nullptr; }
    CycleHost(const CycleHost&) = delete;
    CycleHost& operator=(const CycleHost&) = delete;

    const DriverCallbacks* callbacks() const { return &callbacks_; }
    // Runs on the driver's stream thread inside every buffer switch: (cycle number, half).
    std::function<void(size_t, int)> onCycle;

    // Returns a copy taken under the lock, so the test can read it while the stream thread keeps
    // appending.
    std::vector<Cycle> cycles() {
        std::lock_guard lock(mutex_);
        return cycles_;
    }
    // Gives up after ten seconds and returns false, which the tests turn into a fatal assertion.
    bool waitForCycles(size_t count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return cycles_.size() >= count; });
    }

private:
    static CycleHost*& current() {
        static CycleHost* host = nullptr;
        return host;
    }
    // Each 64-bit value arrives as two 32-bit halves: high 1 and low 5 combine to 4294967301. The
    // rate is copied out of the first bytes of driverData with memcpy rather than read through a
    // cast pointer.
    void record(int index, const TimeInfoRecord* time) {
        Cycle c;
        c.index = index;
        if (time != nullptr) {
            c.position = (uint64_t{time->samplePosition.high} << 32) | time->samplePosition.low;
            c.stamp = (uint64_t{time->systemTime.high} << 32) | time->systemTime.low;
            std::memcpy(&c.rate, time->driverData, sizeof c.rate);
        }
        // The count is read before onCycle runs, so onCycle gets the number of the cycle it is
        // handling (0 for the first). The lock is not held during onCycle, so slow work or its own
        // locks there do not block cycles() or waitForCycles.
        size_t n;
        {
            std::lock_guard lock(mutex_);
            n = cycles_.size();
        }
        if (onCycle) onCycle(n, index);
        {
            // Appending only after onCycle returns means waitForCycles(k) wakes once the host's
            // work for the first k cycles is finished.
            std::lock_guard lock(mutex_);
            cycles_.push_back(c);
        }
        changed_.notify_all();
    }

    DriverCallbacks callbacks_{};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Cycle> cycles_;
};

// Gives each cycle, channel, frame and byte its own value, so a shifted or swapped byte shows. The
// first byte of cycle 0 is 1, not the 0 of silence. For cycle 2, channel 1, frame 3, byte 1 the
// value is 62+7+9+101+1 = 180.
uint8_t patternByte(size_t cycle, int channel, size_t frame, int byte) {
    return static_cast<uint8_t>(cycle * 31 + static_cast<size_t>(channel) * 7 + frame * 3 +
                                static_cast<size_t>(byte) * 101 + 1);
}

// Buffer requests for the first `count` channels of one direction.
std::vector<BufferInfo> requests(int count, bool input) {
    std::vector<BufferInfo> infos(static_cast<size_t>(count));
    for (int c = 0; c < count; ++c)
        infos[static_cast<size_t>(c)] = {input ? 1 : 0, c, {nullptr, nullptr}};
    return infos;
}

// The device format name given to the plug-in, the sample type the driver should report for it,
// and the bytes one sample takes in the host's buffers.
struct FormatCase {
    const char* name;
    int32_t sampleType;
    int bytes;
};

class AlsaFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(AlsaFormats, TheDeviceGetsTheHostsSamplesInFrameOrderAfterAFullBufferOfSilence) {
    const FormatCase& f = GetParam();
    AlsaScene scene;
    scene.set("playbackDevice", "zavo_out");
    scene.set("inputs", "0");
    scene.set("outputs", "2");
    scene.set("format", f.name);
    scene.set("outputReady", "0");  // the output is complete when the buffer switch returns
    scene.set("clock", "system");
    {
        AlsaDriverRef driver;
        ASSERT_EQ(driver.result(), 0);
        ASSERT_EQ(driver->init(0), 1) << driver.error();
        int32_t inputs = -1, outputs = -1;
        driver->getChannels(&inputs, &outputs);
        EXPECT_EQ(inputs, 0);
        EXPECT_EQ(outputs, 2);
        ChannelInfoRecord info{};
        info.channel = 1;
        ASSERT_EQ(driver->getChannelInfo(&info), 0);
        EXPECT_EQ(info.sampleType, f.sampleType);

        // onCycle reads infos by reference, because the buffer pointers exist only after
        // createBuffers returns.
        CycleHost host;
        std::vector<BufferInfo> infos = requests(2, false);
        // Fills the half the driver is about to play with cycle n's pattern. Each channel's buffer
        // holds kPeriod samples of f.bytes each, one after another.
        host.onCycle = [&](size_t n, int half) {
            for (int c = 0; c < 2; ++c) {
                auto* samples = static_cast<uint8_t*>(infos[static_cast<size_t>(c)].buffers[half]);
                for (size_t frame = 0; frame < kPeriod; ++frame)
                    for (int b = 0; b < f.bytes; ++b)
                        samples[frame * static_cast<size_t>(f.bytes) + static_cast<size_t>(b)] =
                            patternByte(n, c, frame, b);
            }
        };
        ASSERT_EQ(driver->createBuffers(infos.data(), 2, kPeriod, host.callbacks()), 0)
            << driver.error();
        ASSERT_EQ(driver->start(), 0) << driver.error();
        // Waits for twelve cycles but checks only ten. The last checked periods are then past the
        // host before stop is called.
        ASSERT_TRUE(host.waitForCycles(12));
        driver->stop();
        const auto cycles = host.cycles();
        // The halves alternate 0, 1, 0, …, and the position grows by one period per cycle, so
        // cycle 4 reports 1024.
        for (size_t n = 0; n < 10; ++n) {
            EXPECT_EQ(cycles[n].index, static_cast<int>(n % 2));
            EXPECT_EQ(cycles[n].position, n * kPeriod);
            EXPECT_EQ(cycles[n].rate, 48000.0);
            if (n > 0) {
                EXPECT_GT(cycles[n].stamp, cycles[n - 1].stamp);
            }
        }
        driver->disposeBuffers();
    }  // released: the file plug-in has written everything

    // Read only after the driver reference has been released, once the file plug-in has written
    // everything.
    const std::vector<uint8_t> out = readBytes(scene.outPath());
    const size_t frameBytes = 2 * static_cast<size_t>(f.bytes);
    // Two periods of interleaved frames come before any host data. For S16_LE that is 2 * 256 * 4
    // = 2048 bytes.
    const size_t silence = 2 * kPeriod * frameBytes;
    ASSERT_GE(out.size(), silence + 10 * kPeriod * frameBytes);
    for (size_t i = 0; i < silence; ++i) ASSERT_EQ(out[i], 0) << "byte " << i;
    size_t wrong = 0;
    // The device file is interleaved: byte b of channel c sits at c * bytes + b within a frame.
    // For S24_3LE, byte 0 of channel 1 in frame 5 of cycle 1 is at 3072 + (256+5)*6 + 3 = 4641.
    for (size_t n = 0; n < 10; ++n)
        for (size_t frame = 0; frame < kPeriod; ++frame)
            for (int c = 0; c < 2; ++c)
                for (int b = 0; b < f.bytes; ++b)
                    wrong +=
                        out[silence + (n * kPeriod + frame) * frameBytes +
                            static_cast<size_t>(c * f.bytes + b)] != patternByte(n, c, frame, b);
    EXPECT_EQ(wrong, 0u);
}

// The sample type numbers are the values the driver must report for each format. S24_LE, S20_LE
// and their big-endian forms take four bytes per sample in memory, while the packed 24-bit formats
// take three. Each instance is named after its format.
INSTANTIATE_TEST_SUITE_P(
    Alsa, AlsaFormats,
    ::testing::Values(FormatCase{"S16_LE", 16, 2}, FormatCase{"S24_3LE", 17, 3},
                      FormatCase{"S32_LE", 18, 4}, FormatCase{"FLOAT_LE", 19, 4},
                      FormatCase{"S24_LE", 27, 4}, FormatCase{"S20_LE", 26, 4},
                      FormatCase{"S16_BE", 0, 2}, FormatCase{"S24_3BE", 1, 3},
                      FormatCase{"S32_BE", 2, 4}, FormatCase{"FLOAT_BE", 3, 4},
                      FormatCase{"S24_BE", 11, 4}, FormatCase{"S20_BE", 10, 4}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AlsaDriver, CapturedFramesReachEveryInputBuffer) {
    AlsaScene scene;
    scene.set("captureDevice", "zavo_in");
    scene.set("inputs", "3");
    scene.set("outputs", "0");
    scene.set("format", "S24_3LE");
    scene.set("clock", "system");
    constexpr int kChannels = 3, kBytes = 3;
    constexpr size_t kCycles = 6;
    // 6 * 256 * 3 * 3 = 13824 bytes. Adding i / 251 keeps the pattern from repeating every 256
    // bytes.
    std::vector<uint8_t> captured(kCycles * kPeriod * kChannels * kBytes);
    for (size_t i = 0; i < captured.size(); ++i)
        captured[i] = static_cast<uint8_t>(i * 13 + i / 251);
    scene.writeInput(captured);

    AlsaDriverRef driver;
    ASSERT_EQ(driver->init(0), 1) << driver.error();
    ChannelInfoRecord info{};
    info.isInput = 1;
    ASSERT_EQ(driver->getChannelInfo(&info), 0);
    EXPECT_EQ(info.sampleType, 17);
    CycleHost host;
    std::vector<BufferInfo> infos = requests(kChannels, true);
    std::vector<std::vector<uint8_t>> seen;  // per cycle: channel 0, 1, 2 halves in a row
    host.onCycle = [&](size_t n, int half) {
        // The input file holds only kCycles periods, so later cycles are not recorded.
        if (n >= kCycles) return;
        std::vector<uint8_t> copy;
        for (const BufferInfo& b : infos) {
            const auto* bytes = static_cast<const uint8_t*>(b.buffers[half]);
            copy.insert(copy.end(), bytes, bytes + kPeriod * kBytes);
        }
        seen.push_back(std::move(copy));
    };
    ASSERT_EQ(driver->createBuffers(infos.data(), kChannels, kPeriod, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    ASSERT_TRUE(host.waitForCycles(kCycles + 1));
    driver->stop();
    // onCycle stops appending at kCycles, so exactly that many copies are expected even though one
    // more cycle was waited for.
    ASSERT_EQ(seen.size(), kCycles);
    size_t wrong = 0;
    for (size_t n = 0; n < kCycles; ++n)
        for (size_t c = 0; c < kChannels; ++c)
            for (size_t frame = 0; frame < kPeriod; ++frame)
                for (size_t b = 0; b < kBytes; ++b)
                    wrong += seen[n][(c * kPeriod + frame) * kBytes + b] !=
                             captured[((n * kPeriod + frame) * kChannels + c) * kBytes + b];
    EXPECT_EQ(wrong, 0u);
}

// With notices on, a period is played once the host says its output is complete; a period
// whose notice never comes is played as silence and counted late.
TEST(AlsaDriver, OutputReadyNoticesDecideWhatIsPlayed) {
    AlsaScene scene;
    const std::string stats = scene.dir() + "/stats.txt";
    scene.set("playbackDevice", "zavo_out");
    scene.set("inputs", "0");
    scene.set("outputs", "1");
    scene.set("format", "S16_LE");
    scene.set("outputWait", "300");
    scene.set("clock", "system");
    scene.set("stats", stats);
    AlsaDriverRef driver;
    ASSERT_EQ(driver->init(0), 1) << driver.error();
    EXPECT_EQ(driver->outputReady(), 0);  // takes notices (the host's probe, before buffers)

    // The host's other thread: fills the half and sends the notice, as the server's
    // process-reply thread does.
    std::mutex mutex;
    std::condition_variable wake;
    // Cycles handed from the stream thread to the collector, in order, as (cycle number, half)
    // pairs.
    std::deque<std::pair<size_t, int>> work;
    bool done = false;
    std::vector<BufferInfo> infos = requests(1, false);
    std::thread collector([&] {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [&] { return done || !work.empty(); });
            // Returns only when done is set and every queued cycle has been handled.
            if (work.empty()) return;
            const auto [n, half] = work.front();
            work.pop_front();
            lock.unlock();
            // The first notice after missed cycles comes once the switch call has returned:
            // one during the call could be the missed cycle's, late, and is not taken alone.
            if (n == 5) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            // Cycles 3 and 4 get neither samples nor a notice. These are the two periods expected
            // to play as silence and count as late.
            if (n != 3 && n != 4) {
                auto* samples = static_cast<int16_t*>(infos[0].buffers[half]);
                // The value 1000 + n marks which cycle's samples reached the device.
                for (int f = 0; f < kPeriod; ++f) samples[f] = static_cast<int16_t>(1000 + n);
                driver->outputReady();
            }
            lock.lock();
        }
    });
    CycleHost host;
    host.onCycle = [&](size_t n, int half) {
        std::lock_guard lock(mutex);
        work.emplace_back(n, half);
        wake.notify_one();
    };
    ASSERT_EQ(driver->createBuffers(infos.data(), 1, kPeriod, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    ASSERT_TRUE(host.waitForCycles(9));
    driver->stop();
    {
        std::lock_guard lock(mutex);
        done = true;
    }
    wake.notify_one();
    collector.join();
    // Notices are expected for at least cycles 0–2 and 5–7, six in all.
    EXPECT_EQ(readStatistic(stats, "late"), 2);
    EXPECT_GE(readStatistic(stats, "notices"), 6);
    // The driver is released before out.raw is read, so the file plug-in has finished writing it.
    driver.reset();

    const std::vector<uint8_t> out = readBytes(scene.outPath());
    // Two periods of one 16-bit channel, 1024 bytes, come before the first cycle's data.
    const size_t silence = 2 * kPeriod * sizeof(int16_t);
    ASSERT_GE(out.size(), silence + 8 * kPeriod * sizeof(int16_t));
    for (size_t n = 0; n < 8; ++n) {
        const int16_t expected = n == 3 || n == 4 ? 0 : static_cast<int16_t>(1000 + n);
        for (size_t f = 0; f < kPeriod; ++f) {
            int16_t sample;
            std::memcpy(&sample, out.data() + silence + (n * kPeriod + f) * sizeof sample,
                        sizeof sample);
            ASSERT_EQ(sample, expected) << "cycle " << n << " frame " << f;
        }
    }
}

TEST(AlsaDriver, SizesLatenciesAndRatesFollowTheDeviceAndTheSettings) {
    AlsaScene scene;
    scene.set("device", "zavo_null");
    scene.set("bufferSize", "300");
    scene.set("periods", "3");
    scene.set("clock", "system");
    AlsaDriverRef driver;
    ASSERT_EQ(driver->init(0), 1) << driver.error();
    int32_t inputs = 0, outputs = 0;
    driver->getChannels(&inputs, &outputs);
    EXPECT_EQ(inputs, 2);  // left open: two, as the device takes any count
    EXPECT_EQ(outputs, 2);
    int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
    driver->getBufferSize(&minimum, &maximum, &preferred, &granularity);
    EXPECT_EQ(minimum, 16);
    EXPECT_EQ(maximum, 8192);
    EXPECT_EQ(preferred, 256);
    EXPECT_EQ(granularity, -1);

    CycleHost host;
    std::vector<BufferInfo> infos = requests(2, false);
    // 300 is refused with -1 even though the bufferSize setting is 300, and the reason is kept for
    // getErrorMessage.
    EXPECT_EQ(driver->createBuffers(infos.data(), 2, 300, host.callbacks()), -1);
    EXPECT_NE(driver.error().find("buffer size 300 not allowed"), std::string::npos)
        << driver.error();
    ASSERT_EQ(driver->createBuffers(infos.data(), 2, 512, host.callbacks()), 0) << driver.error();
    int32_t in = 0, out = 0;
    driver->getLatencies(&in, &out);
    EXPECT_EQ(in, 512);       // one period to fill
    EXPECT_EQ(out, 2 * 512);  // queued behind the rest of a three-period buffer

    // A whole rate is accepted with 0, and a fractional one is refused with -3.
    EXPECT_EQ(driver->canSampleRate(44100.0), 0);
    EXPECT_EQ(driver->canSampleRate(44100.5), -3);
    ASSERT_EQ(driver->start(), 0);
    ASSERT_TRUE(host.waitForCycles(3));
    // The rate is changed while the stream runs.
    ASSERT_EQ(driver->setSampleRate(96000.0), 0) << driver.error();
    double rate = 0;
    driver->getSampleRate(&rate);
    EXPECT_EQ(rate, 96000.0);
    // At least three further cycles must come after the change, and the last one must report the
    // new rate in its time record.
    const size_t before = host.cycles().size();
    ASSERT_TRUE(host.waitForCycles(before + 3)) << "the stream did not go on at the new rate";
    EXPECT_EQ(host.cycles().back().rate, 96000.0);
    EXPECT_EQ(driver->setSampleRate(0.5), -3);
    driver->stop();
}

TEST(AlsaDriver, ADeviceThatCantServeIsRefusedAtInitWithTheReason) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> settings;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {{{"device", "zavo_missing"}}, "cannot open ALSA device 'zavo_missing'"},
        {{{"device", "zavo_null"}, {"format", "MU_LAW"}}, "can't take sample format MU_LAW"},
        {{{"device", "zavo_null"}, {"inputs", "0"}, {"outputs", "0"}},
         "both inputs and outputs are set to 0"},
    };
    // Each case gets a fresh scene, so settings from one case never reach the next.
    for (const Case& c : cases) {
        AlsaScene scene;
        for (const auto& [name, value] : c.settings) scene.set(name, value);
        AlsaDriverRef driver;
        ASSERT_EQ(driver.result(), 0);
        EXPECT_EQ(driver->init(0), 0);
        EXPECT_NE(driver.error().find(c.reason), std::string::npos) << driver.error();
    }
}

TEST(AlsaDriver, ClassesWithoutAKeyAreNotServedExceptTheDefault) {
    AlsaScene scene;
    const ZavoClassId other = {0x41B7E6C3, 0x5D0A, 0x4F3E, {1, 2, 3, 4, 5, 6, 7, 8}};
    void* object = nullptr;
    // This class has no key under the registry root yet, so the loader's create call fails with
    // this code.
    EXPECT_EQ(createPluginInstance(ZAVO_ALSA_LIBRARY, &other, &other, &object),
              static_cast<int32_t>(0x80040111));
    // Writing one setting under the class's key creates the key, and after that the class is
    // served and init succeeds.
    scene.set("device", "zavo_null", "{41B7E6C3-5D0A-4F3E-0102-030405060708}");
    ASSERT_EQ(createPluginInstance(ZAVO_ALSA_LIBRARY, &other, &other, &object), 0);
    auto* driver = static_cast<ZavoDriver*>(object);
    EXPECT_EQ(driver->init(0), 1);
    // Released by hand, since this object was not created through AlsaDriverRef.
    driver->release();
}

}  // namespace
}  // namespace zavo::test
