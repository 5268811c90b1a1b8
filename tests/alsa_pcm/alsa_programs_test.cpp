// Real ALSA programs (aplay, arecord, speaker-test, and alsa_probe for the call patterns the
// utilities don't make) against a real server on the simulated device, through the built
// plug-in: a configuration local to the test names the module by path. What they play is
// read back from the simulator's capture file.

#include <alsa/asoundlib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>

#include "server/zavo_server.h"
#include "tests/alsa_pcm/probe_signal.h"
#include "tests/support/child_process.h"
#include "tests/support/constant_client.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/server_scene.h"
#include "tests/support/sound_files.h"
#include "zavo/zavo_client.h"

namespace zavo::test {
namespace {

constexpr double kRate = 48000.0;

// PCMs besides the installed pcm.zavo that the tests use.
constexpr const char* kTestPcms = R"(
pcm.raw { type zavo }
pcm.right { type zavo playback_channels [ 1 ] }
pcm.left { type plug slave.pcm { type zavo playback_channels "0" } }
pcm.named { type plug slave.pcm { type zavo name "second player" } }
)";

using Outcome = ProgramRun;

// Key-value lines of alsa_probe.
std::map<std::string, long long> probeValues(const std::string& out) {
    std::map<std::string, long long> values;
    std::istringstream lines(out);
    std::string key;
    long long value = 0;
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        if (words >> key >> value) values[key] = value;
    }
    return values;
}

class AlsaPrograms : public ::testing::Test {
protected:
    void SetUp() override {
        scene_.takeServerRole();
        scene_.registerSimulator();
        // The simulator keeps real time and drops what is late; long cycles leave a loaded
        // or sanitised machine time to spare, so that every sample can be compared.
        set("bufferSize", "8192");
        const std::string config = scratch("asound.conf");
        std::ofstream(config) << "<" << ZAVO_ALSA_SNIPPET << ">\n" << kTestPcms;
        alsaConfig_.emplace("ALSA_CONFIG_PATH", config.c_str());
    }
    void TearDown() override { server_.reset(); }

    void set(const std::string& name, const std::string& value) { scene_.setSetting(name, value); }
    std::string scratch(const std::string& name) const { return (scene_.root() / name).string(); }
    void startServer() { server_ = std::make_unique<ZavoServer>("ZAVO Simulator", 0); }
    void stopServer() { server_.reset(); }
    ZavoServer& server() { return *server_; }

    std::string capturePath() { return scratch("capture.wav"); }
    void captureOutputs() { set("capture", capturePath()); }
    // The capture is complete once the last client has left and the driver is closed.
    Sound capturedAfterClose() {
        EXPECT_TRUE(scene_.log().waitFor("ZAVO driver closed."));
        return readSound(capturePath());
    }
    bool waitForLog(const std::string& line) { return scene_.log().waitFor(line); }

    // A stock program; built with a sanitizer, the module needs its run-time loaded first.
    std::unique_ptr<ChildProcess> launch(const std::string& program,
                                         const std::vector<std::string>& arguments) {
        std::optional<ScopedEnvironment> preload, options;
        if (std::string(ZAVO_SANITIZER_RUNTIME).size() > 0 && program != ZAVO_ALSA_PROBE) {
            preload.emplace("LD_PRELOAD", ZAVO_SANITIZER_RUNTIME);
            // The stock programs' own leaks are not ours; alsa_probe checks the module's.
            options.emplace("ASAN_OPTIONS", "detect_leaks=0");
        }
        return ChildProcess::start(program, arguments);
    }
    Outcome run(const std::string& program, const std::vector<std::string>& arguments,
            int timeoutMs = 30000) {
        return finishRun(launch(program, arguments), timeoutMs);
    }
    Outcome probe(const std::string& mode, const std::string& device, const std::string& seconds = "1") {
        return run(ZAVO_ALSA_PROBE, {mode, device, seconds});
    }

    ServerScene scene_{"alsa-pcm"};

private:
    std::unique_ptr<ZavoServer> server_;
    std::optional<ScopedEnvironment> alsaConfig_;
};

// Noise in 24-bit steps with a loud first frame that marks where it begins in a capture.
Sound noise(int channels, int frames, unsigned seed) {
    Sound sound{48000, channels, {}};
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> steps(-8000000, 8000000);
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            sound.frames.push_back(f == 0 ? 0.5f : static_cast<float>(steps(random)) / 8388608.0f);
    return sound;
}

// How many samples of `channel` differ by more than `tolerance` from `expected`, which
// begins at the capture's first sound on that channel.
size_t differences(const Sound& captured, const Sound& expected, int channel,
                   int expectedChannel, float tolerance) {
    size_t start = 0;
    while (start < captured.frameCount() && captured.at(start, channel) == 0.0f) ++start;
    if (captured.frameCount() < start + expected.frameCount()) {
        ADD_FAILURE() << "the capture has " << captured.frameCount() << " frames, the sound on channel "
                      << channel << " begins at " << start;
        return expected.frameCount();
    }
    size_t differing = 0, first = 0;
    for (size_t f = 0; f < expected.frameCount(); ++f)
        if (std::fabs(captured.at(start + f, channel) - expected.at(f, expectedChannel)) >
            tolerance && differing++ == 0)
            first = f;
    if (differing > 0)
        ADD_FAILURE() << "channel " << channel << " begins at frame " << start
                      << " and first differs " << first << " frames later: "
                      << captured.at(start + first, channel) << " instead of "
                      << expected.at(first, expectedChannel);
    return differing;
}

struct AplayCase {
    const char* name;
    int fileFormat;
    float tolerance;
};

void PrintTo(const AplayCase& c, std::ostream* out) { *out << c.name; }

class AplayFormats : public AlsaPrograms, public ::testing::WithParamInterface<AplayCase> {};

TEST_P(AplayFormats, AFileAtTheDriversRateReachesTheDevice) {
    const AplayCase& c = GetParam();
    captureOutputs();
    startServer();
    const std::string file = scratch("noise.wav");
    ASSERT_TRUE(writeSound(file, noise(2, 30000, 7), SF_FORMAT_WAV | c.fileFormat));
    const Sound written = readSound(file);

    const Outcome played = run(ZAVO_APLAY, {"-q", "-D", "zavo", file});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(waitForLog("Client aplay attached."));
    const Sound captured = capturedAfterClose();
    ASSERT_EQ(captured.channels, 2);
    EXPECT_EQ(differences(captured, written, 0, 0, c.tolerance), 0u);
    EXPECT_EQ(differences(captured, written, 1, 1, c.tolerance), 0u);
}

INSTANTIATE_TEST_SUITE_P(AlsaPrograms, AplayFormats,
                         ::testing::Values(AplayCase{"Float", SF_FORMAT_FLOAT, 0.0f},
                                           AplayCase{"Int16", SF_FORMAT_PCM_16, 1.0f / 32768.0f}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a listener would notice of a file at another rate than the driver's: its pitch and
// its length. alsa-lib converts with its own linear converter, or with a resampler that
// installed plug-ins bring (libasound2-plugins makes speexrate the default): that one rings
// around the tone's abrupt edges, tiny wiggles about zero before and after it that nobody
// hears, and delays it by its filter's length.
TEST_F(AlsaPrograms, AplayAt44100HzPlaysAtTheRightSpeed) {
    captureOutputs();
    startServer();
    Sound sound{44100, 1, {}};
    for (int f = 0; f < 22050; ++f)  // half a second of 1 kHz
        sound.frames.push_back(
            static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * f / 44100.0 + 0.3)));
    const std::string file = scratch("tone-44k.wav");
    ASSERT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_PCM_16));

    const Outcome played = run(ZAVO_APLAY, {"-q", "-D", "zavo", file});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    const Sound captured = capturedAfterClose();
    // Where the tone is at least half as loud as at its peaks: all of it but a few frames.
    const auto [first, last] = loudSpan(captured, 0, 0.25f);
    ASSERT_LT(first, last) << "no tone reached the device";
    EXPECT_NEAR(static_cast<double>(last + 1 - first), 24000.0, 96.0) << "2 ms";
    // Played as 48 kHz, the file would sound at 1088 Hz; a tenth of a semitone is 5.8 Hz.
    EXPECT_NEAR(toneFrequency(captured, 0, first, last + 1, 0.25f, kRate), 1000.0, 5.0);
}

TEST_F(AlsaPrograms, ArecordRecordsTheSimulatorsSine) {
    startServer();  // its inputs carry 0.5 sin(2 pi 440 (c + 1) k / rate)
    const std::string file = scratch("recorded.wav");
    const Outcome recorded = run(ZAVO_ARECORD, {"-q", "-D", "zavo", "-f", "FLOAT_LE", "-r", "48000", "-c",
                                         "2", "-s", "24000", "-t", "wav", file});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    const Sound sound = readSound(file);
    ASSERT_EQ(sound.channels, 2);
    ASSERT_EQ(sound.frameCount(), 24000u);
    const long off = offTheSimulatorsSine(sound);
    ASSERT_GE(off, 0) << "channel 0 is no 440 Hz sine of amplitude 0.5";
    EXPECT_EQ(off, 0);
}

TEST_F(AlsaPrograms, SpeakerTestPlaysItsToneOnEachChannel) {
    captureOutputs();
    startServer();
    const Outcome tested = run(ZAVO_SPEAKER_TEST, {"-D", "zavo", "-c", "2", "-r", "48000", "-t", "sine",
                                            "-f", "1000", "-l", "1"});
    ASSERT_EQ(tested.exitCode, 0) << tested.out << tested.err;
    const Sound captured = capturedAfterClose();
    for (int channel = 0; channel < 2; ++channel) {
        size_t start = 0, end = captured.frameCount();
        while (start < end && captured.at(start, channel) == 0.0f) ++start;
        while (end > start && captured.at(end - 1, channel) == 0.0f) --end;
        ASSERT_GT(end, start + 24000) << "channel " << channel << " carries less than 0.5 s";
        const double seconds = static_cast<double>(end - start) / kRate;
        EXPECT_NEAR(risingCrossings(captured, channel, start, end) / seconds, 1000.0, 10.0)
            << "channel " << channel;
    }
}

TEST_F(AlsaPrograms, AKilledPlayerFreesItsSlot) {
    startServer();
    auto player = launch(ZAVO_APLAY, {"-q", "-D", "raw", "-t", "raw", "-f", "FLOAT_LE", "-r", "48000",
                                   "-c", "2", "/dev/zero"});
    ASSERT_TRUE(player && player->started());
    ASSERT_TRUE(waitForLog("Client aplay attached."));
    ASSERT_TRUE(waitUntil([&] { return server().attachedClientCount() == 1; }));
    player->kill(SIGKILL);
    EXPECT_TRUE(waitForLog("!!!LOST CONNECTION TO aplay"));
    EXPECT_TRUE(waitUntil([&] { return server().attachedClientCount() == 0; }));
}

// A channel list longer than the driver has channels is refused with the reason, at once
// however long it is (each entry may name an existing channel).
TEST_F(AlsaPrograms, AChannelListLongerThanTheDriversIsRefused) {
    startServer();
    std::string huge = "pcm.huge { type zavo playback_channels [";
    for (int i = 0; i < 16000; ++i) huge += " 0";
    huge += " ] }\n";
    std::ofstream(scratch("asound.conf"), std::ios::app)
        << "pcm.three { type zavo playback_channels [ 0 0 0 ] }\n" << huge;
    struct Case {
        const char* device;
        const char* says;
    };
    for (const Case& c :
         {Case{"three", "playback_channels lists 3 channels; the server's driver has 2 outputs"},
          Case{"huge", "playback_channels must list at most 128 driver channel numbers"}}) {
        const Outcome played = run(ZAVO_APLAY, {"-q", "-D", c.device, "-t", "raw", "-f",
                                                "FLOAT_LE", "-r", "48000", "-c", "2", "-s",
                                                "480", "/dev/zero"});
        EXPECT_EQ(played.exitCode, 1) << c.device;
        EXPECT_NE(played.err.find(c.says), std::string::npos) << c.device << ": " << played.err;
        // The line names the plug-in's file as the project does, not the build tree's path.
        EXPECT_EQ(played.err.rfind("ALSA lib alsa_pcm/pcm_plugin.cpp:", 0), 0u) << played.err;
    }
}

TEST_F(AlsaPrograms, TwoAlsaProgramsAndALibraryClientAreSummed) {
    captureOutputs();
    startServer();
    const auto constant = [&](const std::string& name, float left, float right) {
        Sound sound{48000, 2, {}};
        for (int f = 0; f < 96000; ++f) sound.frames.insert(sound.frames.end(), {left, right});
        const std::string file = scratch(name);
        EXPECT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        return file;
    };
    const std::string first = constant("first.wav", 0.125f, 0.0625f);
    const std::string second = constant("second.wav", 0.25f, 0.03125f);
    {
        ConstantClient library;
        ASSERT_TRUE(library.start()) << zavo_client_last_error(library.client);
        auto a = launch(ZAVO_APLAY, {"-q", "-D", "zavo", first});
        auto b = launch(ZAVO_APLAY, {"-q", "-D", "named", second});
        ASSERT_TRUE(a->wait(30000) && b->wait(30000));
        EXPECT_EQ(a->exitCode(), 0) << a->errorOutput();
        EXPECT_EQ(b->exitCode(), 0) << b->errorOutput();
        EXPECT_TRUE(waitForLog("Client second player attached."));
    }
    const Sound captured = capturedAfterClose();
    // Every frame is the sum of some of the three; all three together for most of the
    // two seconds.
    const std::set<std::pair<float, float>> sums = {
        {0.0f, 0.0f},       {0.5f, 0.0f},         {0.625f, 0.0625f},
        {0.75f, 0.03125f},  {0.875f, 0.09375f},   {0.125f, 0.0625f},
        {0.25f, 0.03125f},  {0.375f, 0.09375f}};
    size_t all = 0, other = 0;
    for (size_t f = 0; f < captured.frameCount(); ++f) {
        const std::pair<float, float> frame{captured.at(f, 0), captured.at(f, 1)};
        all += frame == std::pair<float, float>{0.875f, 0.09375f};
        other += sums.count(frame) == 0;
    }
    EXPECT_GE(all, 48000u);
    EXPECT_EQ(other, 0u);
}

// The probe's signal at the device: every frame it wrote, in order, from its first one.
size_t probeSignalErrors(const Sound& captured, uint64_t frames) {
    size_t start = firstSound(captured);
    if (captured.frameCount() < start + frames) return frames;
    size_t errors = 0;
    for (uint64_t k = 0; k < frames; ++k) {
        errors += captured.at(start + k, 0) != probeSample(k);
        errors += captured.at(start + k, 1) != -probeSample(k);
    }
    return errors;
}

// Every way of writing: an own poll loop in non-blocking mode, mmap access, each channel
// from its own array, and a stream dropped (not drained) once its ring ran empty.
class ProbeStreams : public AlsaPrograms, public ::testing::WithParamInterface<const char*> {};

TEST_P(ProbeStreams, EveryFrameReachesTheDeviceInOrder) {
    captureOutputs();
    startServer();
    const Outcome r = probe(GetParam(), "raw", "2");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto values = probeValues(r.out);
    EXPECT_EQ(values.at("frames"), 96000);
    EXPECT_EQ(values.count("drain") != 0 ? values.at("drain") : values.at("drop"), 0);
    if (std::string(GetParam()) == "nonblocking") {
        EXPECT_GT(values.at("eagain"), 0) << "a full ring must answer -EAGAIN";
        EXPECT_EQ(values.at("timeouts"), 0) << "a poll missed its wake-up";
        EXPECT_EQ(values.at("drain-at-once"), -EAGAIN);
        EXPECT_EQ(values.at("state-after-drain"), SND_PCM_STATE_SETUP);
    }
    EXPECT_EQ(probeSignalErrors(capturedAfterClose(), 96000), 0u);
}

INSTANTIATE_TEST_SUITE_P(AlsaPrograms, ProbeStreams,
                         ::testing::Values("nonblocking", "mmap", "noninterleaved",
                                           "drop-when-empty"));

struct OpenCase {
    const char* name;
    const char* cycleFrames;
    const char* device;
    const char* rate;
};

void PrintTo(const OpenCase& c, std::ostream* out) { *out << c.name; }

class SimpleOpen : public AlsaPrograms, public ::testing::WithParamInterface<OpenCase> {};

// Periods of whole cycles must still leave snd_pcm_set_params a buffer for every latency,
// also through alsa-lib's rate converter.
TEST_P(SimpleOpen, SetParamsFindsABufferForEveryLatency) {
    set("bufferSize", GetParam().cycleFrames);
    startServer();
    const Outcome r = probe("set-params", GetParam().device, GetParam().rate);
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto values = probeValues(r.out);
    ASSERT_EQ(values.size(), 9u) << r.out;
    for (const auto& [latency, err] : values) EXPECT_EQ(err, 0) << latency << "\n" << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    AlsaPrograms, SimpleOpen,
    ::testing::Values(OpenCase{"Raw256", "256", "raw", "48000"},
                      OpenCase{"Raw8192", "8192", "raw", "48000"},
                      OpenCase{"Plug64At44100", "64", "zavo", "44100"},
                      OpenCase{"Plug1024At44100", "1024", "zavo", "44100"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AlsaPrograms, PauseHoldsTheStreamAndDropDiscardsIt) {
    startServer();
    const Outcome r = probe("pause-drop", "raw");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto values = probeValues(r.out);
    EXPECT_EQ(values.at("can-pause"), 1);
    EXPECT_EQ(values.at("pause"), 0);
    EXPECT_EQ(values.at("state-paused"), SND_PCM_STATE_PAUSED);
    EXPECT_EQ(values.at("avail-moved-while-paused"), 0);
    EXPECT_EQ(values.at("resume"), 0);
    EXPECT_EQ(values.at("state-resumed"), SND_PCM_STATE_RUNNING);
    EXPECT_EQ(values.at("drop"), 0);
    EXPECT_EQ(values.at("state-dropped"), SND_PCM_STATE_SETUP);
    EXPECT_EQ(values.at("prepare"), 0);
    EXPECT_EQ(values.at("avail-after-prepare"), 0) << "prepare must empty the ring";
    EXPECT_EQ(values.at("drain"), 0);
    EXPECT_EQ(values.at("state-drained"), SND_PCM_STATE_SETUP);
}

TEST_F(AlsaPrograms, AnUnderrunIsEpipeAndLeavesTheOthersWhole) {
    captureOutputs();
    startServer();
    // The stalling program plays on output 0; another one plays noise on output 1 through
    // the stall and must arrive whole. It starts once the first has set up its channels:
    // a client that does so makes the server set up the driver's buffers again, which a
    // running stream hears as one lost cycle.
    Sound mono = noise(1, 4 * 48000, 11);
    const std::string file = scratch("mono.wav");
    ASSERT_TRUE(writeSound(file, mono, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    auto stalling = launch(ZAVO_ALSA_PROBE, {"underrun", "left"});
    ASSERT_TRUE(stalling->expect("stalling"));
    auto other = launch(ZAVO_APLAY, {"-q", "-D", "right", file});
    ASSERT_TRUE(stalling->wait(30000));
    EXPECT_EQ(stalling->exitCode(), 0) << stalling->output();
    const auto values = probeValues(stalling->output());
    EXPECT_EQ(values.at("avail-after-stall"), -EPIPE);
    EXPECT_EQ(values.at("state-after-stall"), SND_PCM_STATE_XRUN);
    EXPECT_EQ(values.at("write-after-stall"), -EPIPE);
    EXPECT_EQ(values.at("prepare"), 0);
    EXPECT_EQ(values.at("drain"), 0);
    ASSERT_TRUE(other->wait(30000));
    EXPECT_EQ(other->exitCode(), 0) << other->errorOutput();
    EXPECT_EQ(differences(capturedAfterClose(), readSound(file), 1, 0, 0.0f), 0u);
}

TEST_F(AlsaPrograms, PlaybackAndCaptureAtOnceFromOneProgram) {
    startServer();
    const Outcome r = probe("duplex", "raw");
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto values = probeValues(r.out);
    EXPECT_EQ(values.at("played"), 48000);
    EXPECT_EQ(values.at("recorded"), 48000);
    EXPECT_EQ(values.at("peak-per-mille"), 500);  // the simulator's sine
    EXPECT_EQ(values.at("drain"), 0);
}

TEST_F(AlsaPrograms, TheServersEndIsACleanErrorAndANewServerIsFoundAgain) {
    startServer();
    auto player = launch(ZAVO_ALSA_PROBE, {"until-error", "raw"});
    ASSERT_TRUE(player->expect("playing"));
    stopServer();
    ASSERT_TRUE(player->wait(10000)) << "the player hangs after the server's end";
    EXPECT_EQ(player->exitCode(), 0);
    const auto values = probeValues(player->output());
    EXPECT_TRUE(values.at("error") == -EPIPE || values.at("error") == -ENODEV)
        << values.at("error");
    EXPECT_EQ(values.at("prepare"), -ENODEV);

    startServer();
    const Outcome again = run(ZAVO_APLAY, {"-q", "-D", "raw", "-t", "raw", "-f", "FLOAT_LE", "-r",
                                    "48000", "-c", "2", "-s", "4800", "/dev/zero"});
    EXPECT_EQ(again.exitCode, 0) << again.err;
}

TEST_F(AlsaPrograms, ARateChangeMakesTheApplicationOpenAgain) {
    startServer();
    auto player = launch(ZAVO_ALSA_PROBE, {"until-error", "raw"});
    ASSERT_TRUE(player->expect("playing"));
    const auto settings = scene_.settingsDir();
    std::ofstream(settings / "control.new") << "rate 44100\n";
    std::filesystem::rename(settings / "control.new", settings / "control");
    ASSERT_TRUE(player->wait(10000)) << "the player goes on after the rate changed";
    const auto values = probeValues(player->output());
    EXPECT_EQ(values.at("error"), -EPIPE);
    EXPECT_EQ(values.at("prepare"), -ENODEV);
}

// Players that pace themselves by the clock (ffmpeg -re) write each packet when its time
// comes, now and then a few milliseconds late; others keep the ring full (aplay, mpv). With
// none of them may the ring run dry: the player reports no xrun, and the device receives the
// tone whole, as long as it is and without a gap. The long cycles of these tests make a ring
// that is taken ahead of time run dry at once, so a few seconds show it.
struct RealTimeCase {
    const char* name;
    const char* program;
    std::vector<std::string> arguments;  // "FILE" stands for the sound file
    const char* xrunSays;  // what the player says of an xrun; empty: nothing reliable
};

void PrintTo(const RealTimeCase& c, std::ostream* out) { *out << c.name; }

class RealTimePlayers : public AlsaPrograms, public ::testing::WithParamInterface<RealTimeCase> {};

// The longest run of silent frames between the first and the last sound.
size_t longestGap(const Sound& sound, size_t begin, size_t end) {
    size_t longest = 0, run = 0;
    for (size_t f = begin; f < end; ++f) {
        const bool silent = sound.at(f, 0) == 0.0f && sound.at(f, 1) == 0.0f;
        run = silent ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

TEST_P(RealTimePlayers, PlayTheToneWholeWithoutAnXrun) {
    const RealTimeCase& c = GetParam();
    constexpr int kSeconds = 4;
    captureOutputs();
    startServer();
    Sound tone{44100, 2, {}};
    for (int f = 0; f < kSeconds * 44100; ++f) {
        const auto value =
            static_cast<float>(0.5 * std::sin(2.0 * M_PI * 440.0 * f / 44100.0 + 0.3));
        tone.frames.push_back(value);
        tone.frames.push_back(value);
    }
    const std::string file = scratch("tone.wav");
    ASSERT_TRUE(writeSound(file, tone, SF_FORMAT_WAV | SF_FORMAT_PCM_16));
    std::vector<std::string> arguments = c.arguments;
    std::replace(arguments.begin(), arguments.end(), std::string("FILE"), file);

    const Outcome played = run(c.program, arguments, 60000);
    ASSERT_EQ(played.exitCode, 0) << played.out << played.err;
    if (c.xrunSays[0] != 0) {
        EXPECT_EQ((played.out + played.err).find(c.xrunSays), std::string::npos)
            << played.out << played.err;
    }
    const Sound captured = capturedAfterClose();
    const size_t start = firstSound(captured);
    size_t end = captured.frameCount();
    while (end > start && captured.at(end - 1, 0) == 0.0f && captured.at(end - 1, 1) == 0.0f) --end;
    EXPECT_NEAR(static_cast<double>(end - start) / kRate, kSeconds, 0.05);
    // A sine crosses zero in single samples; a dropout is silence of a cycle or more.
    EXPECT_LT(longestGap(captured, start, end), 16u);
}

INSTANTIATE_TEST_SUITE_P(
    AlsaPrograms, RealTimePlayers,
    ::testing::Values(
        RealTimeCase{"FfmpegAtTheNominalRate", ZAVO_FFMPEG,
                     {"-hide_banner", "-nostats", "-re", "-i", "FILE", "-f", "alsa", "zavo"},
                     "xrun"},
        RealTimeCase{"Mpv", ZAVO_MPV,
                     {"--no-config", "--no-video", "--ao=alsa", "--audio-device=alsa/zavo",
                      "FILE"},
                     ""},
        RealTimeCase{"Aplay", ZAVO_APLAY, {"-D", "zavo", "FILE"}, "underrun"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace zavo::test
