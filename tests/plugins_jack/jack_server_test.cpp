// The JACK plug-in under a real server, between a JACK server with its dummy backend and the
// command-line programs: audio passes both ways bit for bit, and a change of JACK's period
// reaches the clients as a reset after which they go on at the new size.

#include <random>

#include "tests/plugins_jack/jack_fixture.h"
#include "tests/support/server_fixture.h"
#include "tests/support/sound_files.h"

namespace zavo::test {
namespace {

constexpr char kDriverName[] = "JACK test";
constexpr char kClass[] = "{6E2D9F15-3B8C-4A70-B5E3-000000000001}";

class JackServerTest : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        jack_ = std::make_unique<JackServer>();
        if (!jack_->up()) GTEST_SKIP() << "jackd did not come up: " << jack_->log();
        peer_ = std::make_unique<JackPeer>(*jack_, scratch("peer.raw"));
        ASSERT_TRUE(peer_->active());
        registerDriver(kDriverName, kClass, ZAVO_JACK_LIBRARY);
        setSetting("server", jack_->name(), kClass);
        setSetting("clientName", jack_->client("zavo"), kClass);
        const std::string peer = peer_->name();
        setSetting("inputPorts", peer + ":to_zavo", kClass);
        setSetting("outputPorts", peer + ":from_1," + peer + ":from_2", kClass);
        setSetting("stats", statsPath(), kClass);
    }
    void TearDown() override {
        peer_.reset();
        ServerFixture::TearDown();  // the driver's JACK client goes before its server
        jack_.reset();
    }
    std::string statsPath() { return scratch("jack-stats.txt"); }
    Run tool(const std::string& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--no-start-server", "-q"});
        return run(program, arguments);
    }

    std::unique_ptr<JackServer> jack_;
    std::unique_ptr<JackPeer> peer_;
};

TEST_F(JackServerTest, AudioPassesBothWaysUnchanged) {
    startServer(kDriverName);
    Sound sound{48000, 2, {}};
    std::mt19937 random(3);
    std::uniform_real_distribution<float> noise(-0.9f, 0.9f);
    for (int f = 0; f < 14400; ++f)
        for (int c = 0; c < 2; ++c) sound.frames.push_back(f == 0 ? 0.5f : noise(random));
    const std::string played = scratch("noise.wav");
    ASSERT_TRUE(writeSound(played, sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::string recorded = scratch("ramp.wav");

    // One after the other: a client that joins a running driver makes the host create its
    // buffers anew, which the client already playing would hear as a gap.
    const Run player = tool(ZAVO_PLAY, {played});
    EXPECT_EQ(player.exitCode, 0) << player.err << logText();
    ASSERT_TRUE(waitForLog("ZAVO driver closed.")) << logText();
    const Run recorder = tool(ZAVO_RECORD, {recorded, "--seconds", "0.3", "--channels", "0"});
    EXPECT_EQ(recorder.exitCode, 0) << recorder.err << logText();
    ASSERT_TRUE(waitFor([&] { return logCount("ZAVO driver closed.") == 2; })) << logText();
    peer_->stop();

    // Out of ZAVO into JACK: the file, from its first frame on.
    const std::vector<float> left = peer_->received(0), right = peer_->received(1);
    size_t start = 0;
    while (start < left.size() && left[start] == 0.0f) ++start;
    ASSERT_GE(left.size(), start + sound.frameCount()) << "JACK received too little";
    size_t wrong = 0;
    for (size_t f = 0; f < sound.frameCount(); ++f)
        wrong += left[start + f] != sound.at(f, 0) || right[start + f] != sound.at(f, 1);
    EXPECT_EQ(wrong, 0u);

    // Out of JACK into ZAVO: an unbroken stretch of the peer's ramp.
    const Sound ramp = readSound(recorded);
    ASSERT_EQ(ramp.frameCount(), 14400u);
    const int offset = static_cast<int>(ramp.at(0, 0) * 4096.0f) + 2048;
    wrong = 0;
    for (size_t j = 0; j < ramp.frameCount(); ++j)
        wrong += ramp.at(j, 0) != rampValue(static_cast<uint64_t>(offset) + j);
    EXPECT_EQ(wrong, 0u);
}

TEST_F(JackServerTest, ANewPeriodIsAResetRequestAndTheClientGoesOnAtTheNewSize) {
    startServer(kDriverName);
    auto tone = launch(ZAVO_TONE, {"--seconds", "0", "--channels", "0", "--no-start-server", "-q"});
    ASSERT_TRUE(tone);
    ASSERT_TRUE(waitFor([&] { return peer_->soundFrames() > 4800; }, 15000))
        << "no tone arrived in JACK" << logText();
    EXPECT_EQ(sharedLoad(region().header.bufferSize), 256);

    {
        // A client of JACK's own asks for the new period, as a user's patchbay would.
        jack_status_t status{};
        jack_client_t* control =
            jack_client_open(jack_->client("control").c_str(),
                             static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                             &status, jack_->name().c_str());
        ASSERT_NE(control, nullptr);
        ASSERT_EQ(jack_set_buffer_size(control, 512), 0);
        jack_client_close(control);
    }
    ASSERT_TRUE(waitForLog("Driver requested Reset")) << logText();
    // The client re-attaches and starts again; the driver reopens with JACK's new period.
    ASSERT_TRUE(waitFor(
        [&] {
            return sharedLoad(region().header.bufferSize) == 512 &&
                   sharedLoad(region().header.driverRunning) == 1;
        },
        15000))
        << logText();
    const size_t before = peer_->soundFrames();
    EXPECT_TRUE(waitFor([&] { return peer_->soundFrames() > before + 4800; }, 15000))
        << "the tone did not come back after the reset";
    EXPECT_EQ(logCount("Driver requested Reset"), 1);

    tone->kill(SIGTERM);
    ASSERT_TRUE(tone->wait(10000));
    EXPECT_EQ(tone->exitCode(), 0) << tone->errorOutput();
}

}  // namespace
}  // namespace zavo::test
