// What the simulator feeds its inputs (every sample type, every input mode) and what it does
// with what reaches its outputs (loopback, WAV capture).

#include <sndfile.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/plugins/simulator_fixture.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// The 16 sample types with the little-endian bytes of -1.0, -0.5, +0.5 and +127/128.
// Narrow samples sit right-aligned and sign-extended in 32-bit containers.
struct TypeCase {
    // Sample type number written to the inputSampleType or outputSampleType settings for a channel
    // that should use this encoding.
    int32_t type;
    int32_t littleEndianTwin;  // the type whose bytes, reversed, these are; -1: itself
    // The four encodings in the order of kTableValues; every entry of one case has the same width,
    // and the tests read that width from bytes[0].
    std::array<Bytes, 4> bytes;
};

// Built once, on the first call: the eight little-endian cases as listed, then one twin for each,
// so the table holds 16 cases with the little-endian ones at indices 0 to 7.
const std::vector<TypeCase>& typeTable() {
    static const std::vector<TypeCase> table = [] {
        std::vector<TypeCase> little = {
            {16, -1, {Bytes{0x00, 0x80}, {0x00, 0xC0}, {0x00, 0x40}, {0x00, 0x7F}}},
            {17,
             -1,
             {Bytes{0x00, 0x00, 0x80}, {0x00, 0x00, 0xC0}, {0x00, 0x00, 0x40}, {0x00, 0x00, 0x7F}}},
            {18,
             -1,
             {Bytes{0x00, 0x00, 0x00, 0x80},
              {0x00, 0x00, 0x00, 0xC0},
              {0x00, 0x00, 0x00, 0x40},
              {0x00, 0x00, 0x00, 0x7F}}},
            {19,
             -1,
             {Bytes{0x00, 0x00, 0x80, 0xBF},
              {0x00, 0x00, 0x00, 0xBF},
              {0x00, 0x00, 0x00, 0x3F},
              {0x00, 0x00, 0x7E, 0x3F}}},
            {24,
             -1,
             {Bytes{0x00, 0x80, 0xFF, 0xFF},
              {0x00, 0xC0, 0xFF, 0xFF},
              {0x00, 0x40, 0x00, 0x00},
              {0x00, 0x7F, 0x00, 0x00}}},
            {25,
             -1,
             {Bytes{0x00, 0x00, 0xFE, 0xFF},
              {0x00, 0x00, 0xFF, 0xFF},
              {0x00, 0x00, 0x01, 0x00},
              {0x00, 0xFC, 0x01, 0x00}}},
            {26,
             -1,
             {Bytes{0x00, 0x00, 0xF8, 0xFF},
              {0x00, 0x00, 0xFC, 0xFF},
              {0x00, 0x00, 0x04, 0x00},
              {0x00, 0xF0, 0x07, 0x00}}},
            {27,
             -1,
             {Bytes{0x00, 0x00, 0x80, 0xFF},
              {0x00, 0x00, 0xC0, 0xFF},
              {0x00, 0x00, 0x40, 0x00},
              {0x00, 0x00, 0x7F, 0x00}}},
        };
        // The little-endian cases are copied first so that their index in the table matches their
        // place in the listing.
        std::vector<TypeCase> all = little;
        for (const TypeCase& l : little) {
            // The twin's type number is 16 below the original's and it records the original as its
            // twin; for example, the case for type 18 gives a twin of type 2.
            TypeCase big{l.type - 16, l.type, l.bytes};
            // Reversing the little-endian bytes of each value gives the same value in the opposite
            // byte order.
            for (Bytes& b : big.bytes) std::reverse(b.begin(), b.end());
            all.push_back(big);
        }
        return all;
    }();
    return table;
}

// The values that the four byte sequences of each TypeCase encode, in the same order; 127/128 is
// the top ramp step, one step short of +1.
constexpr double kTableValues[4] = {-1.0, -0.5, 0.5, 127.0 / 128};
// Ramp steps (frame + channel) mod 256 that give those values: -1 + step / 128.
constexpr int kRampSteps[4] = {0, 64, 192, 255};

// Renders each byte as two uppercase hex digits and a space, so a failed comparison shows which
// bytes differ; `two` holds the two digits, the space and the terminator.
std::string hex(const uint8_t* bytes, size_t n) {
    std::string text;
    char two[4];
    for (size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X ", bytes[i]);
        text += two;
    }
    return text;
}

// Copies what the host finds in the given buffers during the first buffer switch.
struct FirstCycle {
    // Guards both fields, because takeFirstCycle runs on the clock thread.
    std::mutex mutex;
    // One copy per BufferInfo, in the order of `infos`.
    std::vector<Bytes> halves;
    // Set by the first call, so later switches leave the copies alone.
    bool taken = false;
};

// Copies halfBytes[i] bytes from the half that the current switch names, for each requested
// buffer; halfBytes needs one entry per entry of infos. Every call after the first returns at
// once.
void takeFirstCycle(FirstCycle& first, const std::vector<BufferInfo>& infos,
                    const std::vector<size_t>& halfBytes, int32_t half) {
    std::lock_guard lock(first.mutex);
    if (first.taken) return;
    first.taken = true;
    for (size_t i = 0; i < infos.size(); ++i) {
        auto* data = static_cast<const uint8_t*>(infos[i].buffers[half]);
        first.halves.emplace_back(data, data + halfBytes[i]);
    }
}

// Asks for one input per table case, plus one extra input of type 99, which no case has. The ramp
// must encode the same values in every known type and leave the unknown type's buffer all zeros.
TEST(SimulatorInput, RampEncodesEverySampleType) {
    TempRegistry registry;
    const auto& table = typeTable();
    const int32_t channels = static_cast<int32_t>(table.size()) + 1;
    // The input count is set before the driver is created, so it covers the extra channel.
    registry.set("inputs", std::to_string(channels));
    registry.set("input", "ramp");
    std::vector<BufferInfo> infos;
    std::vector<size_t> halfBytes;
    for (int32_t c = 0; c < channels; ++c) {
        bool unknown = c == channels - 1;
        int32_t type = unknown ? 99 : table[static_cast<size_t>(c)].type;
        registry.set("inputSampleType." + std::to_string(c), std::to_string(type));
        // A request for input channel c; the empty buffer pair is for createBuffers to fill.
        infos.push_back({1, c, {}});
        // An unknown type is given 4 bytes per sample, the width SimulatorBuffers also expects.
        // Each half holds 256 frames, the buffer size requested below.
        size_t width = unknown ? 4 : table[static_cast<size_t>(c)].bytes[0].size();
        halfBytes.push_back(256 * width);
    }
    DriverRef driver;
    RecordingHost host(driver.get());
    FirstCycle first;
    // Only the first switch is copied; the test thread reads the copies after stop().
    host.onCycle = [&](int32_t half) { takeFirstCycle(first, infos, halfBytes, half); };
    // 256 frames per half, so one half holds all 256 ramp steps of every channel.
    ASSERT_EQ(driver->createBuffers(infos.data(), channels, 256, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    // One cycle is enough; the cycles that run before stop() takes effect are ignored by
    // takeFirstCycle.
    ASSERT_TRUE(host.waitForCycles(1));
    driver->stop();

    // One copy per requested channel, the unknown type included.
    ASSERT_EQ(first.halves.size(), static_cast<size_t>(channels));
    for (size_t c = 0; c < table.size(); ++c) {
        const TypeCase& t = table[c];
        size_t width = t.bytes[0].size();
        for (int v = 0; v < 4; ++v) {
            // The first cycle starts at frame 0: frame j of channel c holds step (j + c) mod 256.
            size_t frame = (static_cast<size_t>(kRampSteps[v]) + 256 - c) % 256;
            // Example: channel 3, value -0.5 (step 64) is at frame (64 + 256 - 3) % 256 = 61,
            // because 61 + 3 = 64.
            const uint8_t* sample = first.halves[c].data() + frame * width;
            // The comparison is made on hex text, so a failure shows the actual and the expected
            // bytes side by side.
            EXPECT_EQ(hex(sample, width), hex(t.bytes[v].data(), width))
                << "type " << t.type << " value " << kTableValues[v];
        }
    }
    const Bytes& unknown = first.halves.back();
    // The count of zero bytes must equal the whole buffer's length.
    EXPECT_EQ(std::count(unknown.begin(), unknown.end(), 0), static_cast<long>(unknown.size()));
}

// The first pass sets no "input" key at all and expects the default sine; the second pass sets
// "silence". Each pass gets its own registry, driver and host, since only one host may exist at a
// time.
TEST(SimulatorInput, DefaultIsASinePerChannelAndSilenceIsZero) {
    for (const char* mode : {"", "silence"}) {
        TempRegistry registry;
        // The key is written only when the mode is not empty, so the default pass really runs
        // without it.
        if (mode[0] != '\0') registry.set("input", mode);
        DriverRef driver;
        RecordingHost host(driver.get());
        std::vector<BufferInfo> infos = {{1, 0, {}}, {1, 1, {}}};
        FirstCycle first;
        host.onCycle = [&](int32_t half) {
            // 4 bytes for each of 256 frames: the samples are read below as 4-byte floats, in the
            // default sample type.
            takeFirstCycle(first, infos, {256 * 4, 256 * 4}, half);
        };
        ASSERT_EQ(driver->createBuffers(infos.data(), 2, 256, host.callbacks()), 0);
        ASSERT_EQ(driver->start(), 0);
        ASSERT_TRUE(host.waitForCycles(1));
        driver->stop();
        ASSERT_EQ(first.halves.size(), 2u);
        for (int c = 0; c < 2; ++c) {
            for (int j = 0; j < 256; ++j) {
                float sample;
                std::memcpy(&sample, first.halves[static_cast<size_t>(c)].data() + 4 * j, 4);
                double expected =
                    mode[0] == '\0' ? 0.5 * std::sin(2 * M_PI * 440.0 * (c + 1) * j / 48000) : 0;
                // 1e-6 allows for the float rounding of the simulator's samples.
                ASSERT_NEAR(sample, expected, 1e-6) << mode << " channel " << c << " frame " << j;
            }
        }
    }
}

// Loopback: what the host writes to an output in one cycle is on the input of the same
// number in the next cycle, converted between the two channels' sample types.
TEST(SimulatorLoopback, OutputsComeBackOneCycleLater) {
    // Loopback mode: each input carries what its same-numbered output held one cycle earlier.
    TempRegistry registry;
    registry.set("input", "loopback");
    // Three inputs but only two outputs, so input 2 has nothing to loop from.
    registry.set("inputs", "3");
    registry.set("outputs", "2");
    // Output 1 is written below as int16_t samples; input 1 is the 32-bit big-endian type, so each
    // loop also converts the width and byte order.
    registry.set("outputSampleType.1", "16");
    registry.set("inputSampleType.1", "2");  // 32-bit big-endian
    DriverRef driver;
    RecordingHost host(driver.get());
    // Indices 0 and 1 are outputs 0 and 1; indices 2, 3 and 4 are inputs 0, 1 and 2. The callback
    // relies on this order.
    std::vector<BufferInfo> infos = {{0, 0, {}}, {0, 1, {}}, {1, 0, {}}, {1, 1, {}}, {1, 2, {}}};
    constexpr int kFrames = 64;

    // What one cycle's inputs held, copied inside the callback.
    struct Seen {
        std::vector<float> in0;
        std::vector<uint32_t> in1;  // as stored: big-endian words read natively
        bool in2Silent = true;
    };
    std::mutex mutex;
    std::vector<Seen> seen;
    // Ranges from -1.5 to 1.5 plus a small per-frame offset; for example, cycle 6 gives 1.5 +
    // j/65536.
    auto floatOut = [](size_t cycle, int j) {
        // Float samples beyond full scale pass unclipped.
        return static_cast<float>(cycle % 7) / 2 - 1.5f + static_cast<float>(j) / 65536;
    };
    // Stays within -16384 .. 16383, so the cast to int16_t below keeps the value.
    auto intOut = [](size_t cycle, int j) {
        return static_cast<int>((cycle * 131 + static_cast<size_t>(j) * 7) % 32768) - 16384;
    };
    // Inputs are copied before the outputs are written, so each copy holds what the previous cycle
    // wrote.
    host.onCycle = [&](int32_t half) {
        std::lock_guard lock(mutex);
        // The number of copies made so far is this cycle's number, read under the lock.
        size_t cycle = seen.size();
        Seen s;
        auto* in0 = static_cast<const float*>(infos[2].buffers[half]);
        s.in0.assign(in0, in0 + kFrames);
        auto* in1 = static_cast<const uint32_t*>(infos[3].buffers[half]);
        s.in1.assign(in1, in1 + kFrames);
        auto* in2 = static_cast<const float*>(infos[4].buffers[half]);
        for (int j = 0; j < kFrames; ++j) s.in2Silent = s.in2Silent && in2[j] == 0.0f;
        seen.push_back(std::move(s));
        auto* out0 = static_cast<float*>(infos[0].buffers[half]);
        auto* out1 = static_cast<int16_t*>(infos[1].buffers[half]);
        for (int j = 0; j < kFrames; ++j) {
            out0[j] = floatOut(cycle, j);
            out1[j] = static_cast<int16_t>(intOut(cycle, j));
        }
    };
    ASSERT_EQ(driver->createBuffers(infos.data(), 5, kFrames, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    // 40 cycles cover every phase of floatOut (period 7) several times.
    ASSERT_TRUE(host.waitForCycles(40));
    driver->stop();

    std::lock_guard lock(mutex);
    ASSERT_GE(seen.size(), 40u);
    for (size_t cycle = 0; cycle < seen.size(); ++cycle) {
        const Seen& s = seen[cycle];
        EXPECT_TRUE(s.in2Silent) << "input 2 has no output to loop from";
        for (int j = 0; j < kFrames; ++j) {
            // Cycle 0 has nothing to loop from, so both inputs must start silent.
            float wantFloat = cycle == 0 ? 0.0f : floatOut(cycle - 1, j);
            // A 16-bit sample widened to 32 bits moves up by 16 bits; for example, -16384 becomes
            // -1073741824.
            int32_t wantInt = cycle == 0 ? 0 : static_cast<int32_t>(intOut(cycle - 1, j)) * 65536;
            uint32_t word = static_cast<uint32_t>(wantInt);
            // Input 1 is big-endian and is read as native words, so the test byte-swaps the
            // expected word to compare it with what is stored.
            uint32_t bigEndian = __builtin_bswap32(word);
            // Exact equality: float samples must loop back unchanged, values beyond ±1 included.
            ASSERT_EQ(s.in0[static_cast<size_t>(j)], wantFloat)
                << "cycle " << cycle << " frame " << j;
            ASSERT_EQ(s.in1[static_cast<size_t>(j)], bigEndian)
                << "cycle " << cycle << " frame " << j;
        }
    }
}

// One output of each table type, looped back into a float input, must decode to exactly the
// table's value.
TEST(SimulatorLoopback, DecodesEverySampleTypeOnTheOutputs) {
    TempRegistry registry;
    const auto& table = typeTable();
    const int32_t channels = static_cast<int32_t>(table.size());
    registry.set("input", "loopback");
    registry.set("inputs", std::to_string(channels));
    registry.set("outputs", std::to_string(channels));
    std::vector<BufferInfo> infos;
    for (int32_t c = 0; c < channels; ++c) {
        registry.set("outputSampleType." + std::to_string(c),
                     std::to_string(table[static_cast<size_t>(c)].type));
        infos.push_back({0, c, {}});
    }
    for (int32_t c = 0; c < channels; ++c) infos.push_back({1, c, {}});  // all float
    constexpr int kFrames = 32;

    std::mutex mutex;
    std::vector<std::vector<float>> secondCycle;
    // Counts callbacks; changed only under `mutex`.
    size_t cycle = 0;
    DriverRef driver;
    RecordingHost host(driver.get());
    host.onCycle = [&](int32_t half) {
        std::lock_guard lock(mutex);
        // In cycle 1 the inputs hold what cycle 0 wrote to the outputs, so this is the first cycle
        // worth copying.
        if (cycle == 1) {
            for (int32_t c = 0; c < channels; ++c) {
                auto* in = static_cast<const float*>(
                    infos[static_cast<size_t>(channels + c)].buffers[half]);
                secondCycle.emplace_back(in, in + kFrames);
            }
        }
        // Every output gets the table's four values, frame j holding value j % 4.
        for (int32_t c = 0; c < channels; ++c) {
            const TypeCase& t = table[static_cast<size_t>(c)];
            // Each output is filled with its own type's encodings, in that type's width.
            auto* out = static_cast<uint8_t*>(infos[static_cast<size_t>(c)].buffers[half]);
            size_t width = t.bytes[0].size();
            for (int j = 0; j < kFrames; ++j)
                std::memcpy(out + static_cast<size_t>(j) * width, t.bytes[j % 4].data(), width);
        }
        ++cycle;
    };
    // The outputs and the inputs are requested together: 2 * channels buffers.
    ASSERT_EQ(driver->createBuffers(infos.data(), 2 * channels, kFrames, host.callbacks()), 0);
    ASSERT_EQ(driver->start(), 0);
    // Three cycles ensure that cycle 1, the one that is copied, has fully run.
    ASSERT_TRUE(host.waitForCycles(3));
    driver->stop();

    std::lock_guard lock(mutex);
    // Exactly one copy per channel, made in cycle 1 only.
    ASSERT_EQ(secondCycle.size(), static_cast<size_t>(channels));
    for (int32_t c = 0; c < channels; ++c)
        for (int j = 0; j < kFrames; ++j)
            EXPECT_EQ(secondCycle[static_cast<size_t>(c)][static_cast<size_t>(j)],
                      static_cast<float>(kTableValues[j % 4]))
                << "type " << table[static_cast<size_t>(c)].type << " frame " << j;
}

// `samples` is interleaved: frame f, channel k is at samples[f * channels + k].
struct WavContent {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;
};

// Reads the whole file as floats through libsndfile, which scales integer formats into -1 .. 1. A
// file that cannot be opened gives zero channels and no samples, which the callers' assertions
// then reject.
WavContent readWav(const std::string& path) {
    WavContent content;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) return content;
    content.channels = info.channels;
    content.rate = info.samplerate;
    // One float per channel per frame.
    content.samples.resize(static_cast<size_t>(info.frames * info.channels));
    sf_readf_float(file, content.samples.data(), info.frames);
    sf_close(file);
    return content;
}

TEST(SimulatorCapture, TheWavFileHoldsWhatReachedTheOutputs) {
    TempRegistry registry;
    const std::string wav = registry.scratchPath("out.wav");
    // The capture file is written inside the temporary root.
    registry.set("capture", wav);
    // Three outputs, of which only 0 and 1 get buffers.
    registry.set("outputs", "3");
    // Output 1 is written below as int16_t samples; output 0 keeps the default type and is written
    // as floats.
    registry.set("outputSampleType.1", "16");
    DriverRef driver;
    RecordingHost host(driver.get());
    // Output 2 gets no buffer: it is silence in the file.
    std::vector<BufferInfo> infos = {{0, 0, {}}, {0, 1, {}}};
    constexpr int kFrames = 128;
    // Counts switches across both runs and is never reset, so frame numbers keep rising from one
    // run to the next.
    std::atomic<size_t> written{0};
    // Depends only on the absolute frame number, so any frame that is missing or repeated in the
    // file shows up as a mismatch.
    auto floatValue = [](size_t frame) { return static_cast<float>(frame % 1000) / 1000 - 0.5f; };
    // Steps through the whole int16_t range; frame 0 gives -32768.
    auto intValue = [](size_t frame) {
        return static_cast<int16_t>(static_cast<int>((frame * 37) % 65536) - 32768);
    };
    host.onCycle = [&](int32_t half) {
        size_t cycle = written.fetch_add(1);
        auto* out0 = static_cast<float*>(infos[0].buffers[half]);
        auto* out1 = static_cast<int16_t*>(infos[1].buffers[half]);
        for (int j = 0; j < kFrames; ++j) {
            // For example, cycle 2 and j = 5 give frame 2 * 128 + 5 = 261.
            size_t frame = cycle * kFrames + static_cast<size_t>(j);
            out0[j] = floatValue(frame);
            out1[j] = intValue(frame);
        }
    };
    // The buffers are created once and kept for both runs.
    ASSERT_EQ(driver->createBuffers(infos.data(), 2, kFrames, host.callbacks()), 0);

    // Two runs: the file keeps growing; the output of the last cycle of a run is not taken.
    size_t recorded = 0;
    // Host cycles seen before the current run.
    size_t runStart = 0;
    std::vector<size_t> expectedFrames;  // frame numbers of the host, in file order
    for (int run = 0; run < 2; ++run) {
        ASSERT_EQ(driver->start(), 0);
        // waitForCycles counts every cycle so far, so this run's 20 are added to the earlier ones.
        ASSERT_TRUE(host.waitForCycles(runStart + 20));
        driver->stop();
        // This run's cycles: the total seen minus those of earlier runs.
        size_t cycles = host.cycleCount() - runStart;
        // `c + 1 < cycles` leaves out the run's last cycle; for example, a run of 20 cycles
        // records 19 * 128 frames.
        for (size_t c = 0; c + 1 < cycles; ++c)
            for (int j = 0; j < kFrames; ++j)
                expectedFrames.push_back((runStart + c) * kFrames + static_cast<size_t>(j));
        // The next run's first cycle number, which matches the value of `written` when that run
        // starts.
        runStart += cycles;
        recorded = expectedFrames.size();

        // Readable after every stop.
        WavContent content = readWav(wav);
        ASSERT_EQ(content.channels, 3);
        EXPECT_EQ(content.rate, 48000);
        // The file holds the frames of every run so far, not only this run's.
        ASSERT_EQ(content.samples.size(), recorded * 3) << "run " << run;
    }
    // Releasing the driver comes before the final read, which checks the file's contents frame by
    // frame.
    driver.reset();

    WavContent content = readWav(wav);
    ASSERT_EQ(content.samples.size(), recorded * 3);
    for (size_t f = 0; f < recorded; ++f) {
        size_t frame = expectedFrames[f];
        ASSERT_EQ(content.samples[3 * f], floatValue(frame)) << f;
        // 16-bit samples come back divided by 32768; for example, -32768 reads as -1.0.
        ASSERT_EQ(content.samples[3 * f + 1], intValue(frame) / 32768.0f) << f;
        // Output 2 had no buffer, so its column holds only zeros.
        ASSERT_EQ(content.samples[3 * f + 2], 0.0f) << f;
    }
}

// Which outputs the device takes when the host gives notices: a cycle's half only once its
// notice came, else the previous outputs again (a late notice is no notice for the next cycle).
TEST(SimulatorCapture, OutputsAreTakenOnlyWhenTheirNoticeCame) {
    // The four ways the host gives outputReady notices in this test.
    enum class Notice { ownThreadEveryCycle, ownThreadEvenCycles, otherThreadOnTime, otherThreadLate };
    struct Case {
        const char* name;
        Notice notice;
        // Maps a recorded cycle to the cycle whose output it should hold; kSilence means a frame
        // of zeros.
        std::function<size_t(size_t)> heard;  // cycle whose output a recorded cycle holds
    };
    // A marker that no cycle number can reach within this test.
    static constexpr size_t kSilence = SIZE_MAX;
    // Example: with notices on even cycles only, recorded cycle 3 holds cycle 2's output, since 3
    // - 3 % 2 = 2. In the late case the first cycle gets no notice, and every recorded frame is
    // expected to be silent.
    const Case cases[] = {
        {"own thread, every cycle", Notice::ownThreadEveryCycle, [](size_t c) { return c; }},
        {"own thread, even cycles", Notice::ownThreadEvenCycles,
         [](size_t c) { return c - c % 2; }},
        {"other thread, in time", Notice::otherThreadOnTime, [](size_t c) { return c; }},
        {"other thread, a cycle late", Notice::otherThreadLate,
         [](size_t) { return kSilence; }},
    };
    // Never zero, so a frame of silence cannot pass for a cycle's output; for example, cycle 2
    // gives 3/128.
    auto value = [](size_t cycle) { return static_cast<float>(cycle % 100 + 1) / 128; };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        TempRegistry registry;
        const std::string wav = registry.scratchPath("out.wav");
        registry.set("capture", wav);
        registry.set("outputs", "1");
        DriverRef driver;
        RecordingHost host(driver.get());
        std::vector<BufferInfo> infos = {{0, 0, {}}};
        constexpr int kFrames = 64;
        // Read and written only inside the callback, so it needs no lock.
        size_t cycle = 0;  // clock thread only
        host.onCycle = [&](int32_t half) {
            auto* out = static_cast<float*>(infos[0].buffers[half]);
            std::fill_n(out, kFrames, value(cycle));
            // Calls outputReady on a new thread and joins it, so the notice comes from another
            // thread but before the callback returns.
            auto fromOtherThread = [&] { std::thread([&] { driver->outputReady(); }).join(); };
            switch (test.notice) {
                case Notice::ownThreadEveryCycle: driver->outputReady(); break;
                case Notice::ownThreadEvenCycles: if (cycle % 2 == 0) driver->outputReady(); break;
                case Notice::otherThreadOnTime: fromOtherThread(); break;
                case Notice::otherThreadLate: if (cycle > 0) fromOtherThread(); break;
            }
            ++cycle;
        };
        ASSERT_EQ(driver->createBuffers(infos.data(), 1, kFrames, host.callbacks()), 0);
        ASSERT_EQ(driver->outputReady(), 0);  // as a host asks before streaming
        ASSERT_EQ(driver->start(), 0);
        ASSERT_TRUE(host.waitForCycles(30));
        driver->stop();
        // The driver is released before the file is read.
        driver.reset();

        const WavContent content = readWav(wav);
        // At least 29 cycles' worth of frames: 30 seen, less the last one, which is not taken.
        ASSERT_GE(content.samples.size(), 29u * kFrames);
        for (size_t f = 0; f < content.samples.size(); ++f) {
            // Frame f belongs to recorded cycle f / kFrames.
            const size_t heard = test.heard(f / kFrames);
            ASSERT_EQ(content.samples[f], heard == kSilence ? 0.0f : value(heard)) << "frame " << f;
        }
    }
}

}  // namespace
}  // namespace zavo::test
