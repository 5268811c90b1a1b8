// The ALSA plug-in under a real server, with the command-line programs as its clients: what
// zavo-play plays is what the device's file receives, and what the device captures is what
// zavo-record writes.

#include <cstring>
#include <random>

#include "tests/plugins_alsa/alsa_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/sound_files.h"

namespace zavo::test {
namespace {

constexpr char kDriverName[] = "ALSA file test";
constexpr char kClass[] = "{41B7E6C3-5D0A-4F3E-0000-000000000001}";

class AlsaServer : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // The scene sets its own registry root; the harness's is the one the server reads.
        const std::string registry = root();
        scene_ = std::make_unique<AlsaScene>();
        ::setenv("ZAVO_REGISTRY_ROOT", registry.c_str(), 1);
        registerDriver(kDriverName, kClass, ZAVO_ALSA_LIBRARY);
        for (const auto& [name, value] :
             std::vector<std::pair<std::string, std::string>>{{"captureDevice", "zavo_in"},
                                                              {"playbackDevice", "zavo_out"},
                                                              {"format", "S16_LE"},
                                                              {"inputs", "2"},
                                                              {"outputs", "2"},
                                                              {"clock", "system"},
                                                              // Long cycles: every cycle's
                                                              // output is compared, and a
                                                              // sanitizer slows the client.
                                                              {"bufferSize", "2048"},
                                                              {"outputWait", "1000"}})
            setSetting(name, value, kClass);
    }
    void TearDown() override {
        ServerFixture::TearDown();
        scene_.reset();
    }
    AlsaScene& scene() { return *scene_; }

    Run tool(const std::string& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--no-start-server", "-q"});
        return run(program, arguments);
    }

private:
    std::unique_ptr<AlsaScene> scene_;
};

std::vector<int16_t> asSamples(const std::vector<uint8_t>& bytes) {
    std::vector<int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

TEST_F(AlsaServer, TheDevicesFileReceivesWhatTheClientPlayed) {
    scene().writeInput({});
    startServer(kDriverName);
    Sound sound{48000, 2, {}};
    std::mt19937 random(11);
    std::uniform_int_distribution<int> steps(-32000, 32000);
    for (int f = 0; f < 12000; ++f)
        for (int c = 0; c < 2; ++c)
            sound.frames.push_back(static_cast<float>(f == 0 ? 16384 : steps(random)) / 32768.0f);
    const std::string file = scratch("noise.wav");
    ASSERT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_PCM_16));

    const Run played = tool(ZAVO_PLAY, {file});
    ASSERT_EQ(played.exitCode, 0) << played.err << logText();
    ASSERT_TRUE(waitForLog("ZAVO driver closed.")) << logText();

    const std::vector<int16_t> out = asSamples(readBytes(scene().outPath()));
    size_t start = 0;
    while (start < out.size() && out[start] == 0) ++start;
    start -= start % 2;
    ASSERT_GE(out.size(), start + sound.frames.size()) << "the device's file holds too little";
    // The 16-bit samples the file holds reach the 16-bit device unchanged.
    const Sound held = readSound(file);
    size_t wrong = 0;
    for (size_t i = 0; i < held.frames.size(); ++i)
        wrong += out[start + i] != static_cast<int16_t>(held.frames[i] * 32768.0f);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(AlsaServer, ARecordingHoldsWhatTheDeviceCaptured) {
    // Two seconds of distinct stereo frames, more than the recording and its start need.
    std::vector<uint8_t> captured(96000 * 2 * 2);
    std::mt19937 random(5);
    for (auto& byte : captured) byte = static_cast<uint8_t>(random());
    scene().writeInput(captured);
    const std::vector<int16_t> samples = asSamples(captured);
    startServer(kDriverName);

    const std::string file = scratch("recorded.wav");
    const Run recorded = tool(ZAVO_RECORD, {file, "--seconds", "0.2"});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err << logText();
    const Sound sound = readSound(file);
    ASSERT_EQ(sound.channels, 2);
    ASSERT_EQ(sound.frameCount(), 9600u);
    // The recording begins with some cycle of the device's run.
    long first = -1;
    for (size_t cycle = 0; cycle * 256 + 9600 <= samples.size() / 2 && first < 0; ++cycle) {
        bool fits = true;
        for (size_t j = 0; j < 16 && fits; ++j)
            fits = sound.at(j, 0) == samples[(cycle * 256 + j) * 2] / 32768.0f;
        if (fits) first = static_cast<long>(cycle * 256);
    }
    ASSERT_GE(first, 0) << "the recording does not match the captured frames";
    size_t wrong = 0;
    for (size_t j = 0; j < sound.frameCount(); ++j)
        for (int c = 0; c < 2; ++c)
            wrong +=
                sound.at(j, c) !=
                samples[(static_cast<size_t>(first) + j) * 2 + static_cast<size_t>(c)] / 32768.0f;
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
}  // namespace zavo::test
