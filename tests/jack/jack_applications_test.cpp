// Real applications from Debian on their JACK output, unchanged, through zavo-jack, as a user
// runs them: mpv, GStreamer's jackaudiosink and jackaudiosrc, a PortAudio program on its JACK
// host API, sndfile-jackplay; and JACK, ALSA and library clients playing at once.

#include <cmath>
#include <fstream>
#include <set>

#include "tests/jack/jack_scene.h"
#include "tests/support/constant_client.h"
#include "zavo/zavo_client.h"

namespace zavo::test {
namespace {

class JackApplications : public JackScene {
protected:
    // `seconds` of a 1 kHz tone of 0.25 on both channels.
    std::string toneFile(double seconds) {
        Sound sound{48000, 2, {}};
        for (int f = 0; f < static_cast<int>(seconds * 48000); ++f) {
            const float v = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 1000.0 * f / 48000.0));
            sound.frames.insert(sound.frames.end(), {v, v});
        }
        const std::string file = scratch("tone.wav");
        EXPECT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        return file;
    }
    // `seconds` of a constant on each channel.
    std::string constantFile(const std::string& name, float left, float right, double seconds) {
        Sound sound{48000, 2, {}};
        for (int f = 0; f < static_cast<int>(seconds * 48000); ++f)
            sound.frames.insert(sound.frames.end(), {left, right});
        const std::string file = scratch(name);
        EXPECT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
        return file;
    }
    // The tone of `seconds`, of which at least `shortest` reached the device.
    void expectTheTone(double seconds, double shortest) {
        const Sound captured = capturedAfterClose();
        ASSERT_EQ(captured.channels, 2);
        for (int channel = 0; channel < 2; ++channel) {
            const Tone tone = toneOn(captured, channel);
            EXPECT_GE(tone.seconds, shortest) << "channel " << channel;
            EXPECT_LE(tone.seconds, seconds + 0.1) << "channel " << channel;
            EXPECT_NEAR(tone.hertz, 1000.0, 5.0) << "channel " << channel;
            EXPECT_NEAR(tone.peak, 0.25f, 0.01f) << "channel " << channel;
        }
    }
};

TEST_F(JackApplications, MpvPlaysAFile) {
    captureOutputs();
    startServer();
    const ProgramRun played =
        run({"mpv", "--no-config", "--really-quiet", "--no-video", "--ao=jack", toneFile(1.0)});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    EXPECT_TRUE(waitForLog("Client mpv attached."));
    expectTheTone(1.0, 0.9);
}

TEST_F(JackApplications, GStreamersJackSinkPlaysAFile) {
    captureOutputs();
    startServer();
    const ProgramRun played = run({"gst-launch-1.0", "-q", "filesrc", "location=" + toneFile(1.0), "!",
                                   "wavparse", "!", "audioconvert", "!", "jackaudiosink", "connect=auto"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    // GStreamer lets go of its ports once its pipeline has ended, and on a slow (sanitised,
    // loaded) run what it still had queued for the last cycles goes with them: a quarter of a
    // second was seen to go.
    expectTheTone(1.0, 0.5);
}

TEST_F(JackApplications, GStreamersJackSourceRecordsTheSimulatorsInput) {
    startServer();
    const std::string file = scratch("recorded.wav");
    // Connected by hand: this GStreamer's source leaves its ports unconnected with
    // connect=auto whatever the server offers.
    auto recorder = launch({"gst-launch-1.0", "-q", "jackaudiosrc", "connect=none", "client-name=recorder",
                            "num-buffers=100", "!", "audio/x-raw,format=F32LE,channels=2", "!",
                            "wavenc", "!", "filesink", "location=" + file});
    ASSERT_TRUE(recorder != nullptr);
    ASSERT_TRUE(connect("system:capture_1", "recorder:in_jackaudiosrc0_1"));
    ASSERT_TRUE(connect("system:capture_2", "recorder:in_jackaudiosrc0_2"));
    ASSERT_TRUE(recorder->wait(30000));
    ASSERT_EQ(recorder->exitCode(), 0) << recorder->errorOutput();
    const Sound sound = readSound(file);
    ASSERT_EQ(sound.channels, 2);
    // From the connection on, each channel carries its input's sine: 0.5 at 440 Hz on the
    // first, 880 Hz on the second. (GStreamer keeps its own time: on a loaded machine it drops
    // what comes late, so the recording is not checked sample by sample; jack_rec's is.)
    for (const auto& [channel, hertz] : {std::pair{0, 440.0}, std::pair{1, 880.0}}) {
        const Tone tone = toneOn(sound, channel);
        EXPECT_GT(tone.seconds, 0.5) << "channel " << channel;
        EXPECT_NEAR(tone.hertz, hertz, 2.0) << "channel " << channel;
        EXPECT_NEAR(tone.peak, 0.5f, 0.001f) << "channel " << channel;
    }
}

TEST_F(JackApplications, APortAudioProgramPlaysOnItsJackHostApi) {
    captureOutputs();
    startServer();
    const ProgramRun played = run({ZAVO_PORTAUDIO_TONE, "1"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    EXPECT_NE(played.out.find("at 48000 Hz"), std::string::npos) << played.out;
    expectTheTone(1.0, 0.9);
}

TEST_F(JackApplications, TwoJackProgramsAnAlsaProgramAndALibraryClientAreSummedExactly) {
    captureOutputs();
    const std::string config = scratch("asound.conf");
    std::ofstream(config) << "<" << ZAVO_ALSA_SNIPPET << ">\n";
    ScopedEnvironment alsaConfig("ALSA_CONFIG_PATH", config.c_str());
    startServer();
    // Each source a power of two on each channel, so that every sum is exact and tells who
    // played.
    const float sources[3][2] = {{0.125f, 0.0625f}, {0.25f, 0.03125f}, {0.015625f, 0.0078125f}};
    // Long enough to play together for a while however slowly each program starts.
    const std::string jackplay = constantFile("first.wav", sources[0][0], sources[0][1], 4.0);
    const std::string gstreamer = constantFile("second.wav", sources[1][0], sources[1][1], 4.0);
    const std::string alsa = constantFile("third.wav", sources[2][0], sources[2][1], 4.0);
    {
        ConstantClient library;
        ASSERT_TRUE(library.start()) << zavo_client_last_error(library.client);
        auto a = launch({"sndfile-jackplay", jackplay});
        auto b = launch({"gst-launch-1.0", "-q", "filesrc", "location=" + gstreamer, "!", "wavparse", "!",
                         "audioconvert", "!", "jackaudiosink", "connect=auto"});
        auto c = launch({"aplay", "-q", "-D", "zavo", alsa});
        ASSERT_TRUE(a && b && c);
        for (auto* program : {a.get(), b.get(), c.get()}) {
            ASSERT_TRUE(program->wait(30000));
            EXPECT_EQ(program->exitCode(), 0) << program->errorOutput();
        }
    }
    const Sound captured = capturedAfterClose();
    std::set<std::pair<float, float>> sums;
    for (int subset = 0; subset < 16; ++subset) {
        std::pair<float, float> sum{(subset & 8) != 0 ? 0.5f : 0.0f, 0.0f};
        for (int s = 0; s < 3; ++s)
            if ((subset & (1 << s)) != 0) {
                sum.first += sources[s][0];
                sum.second += sources[s][1];
            }
        sums.insert(sum);
    }
    const std::pair<float, float> all{0.890625f, 0.1015625f};
    size_t together = 0, other = 0;
    for (size_t f = 0; f < captured.frameCount(); ++f) {
        const std::pair<float, float> frame{captured.at(f, 0), captured.at(f, 1)};
        together += frame == all;
        other += sums.count(frame) == 0;
    }
    EXPECT_GE(together, 48000u) << "the four did not play together for a second";
    EXPECT_EQ(other, 0u);
}

}  // namespace
}  // namespace zavo::test
