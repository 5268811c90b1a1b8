// The command-line programs against a real server on the simulated device: what they play
// arrives at the simulator's outputs (read back from its capture file), what they record is
// what the simulator's inputs carried, and their errors end with the documented exit codes.

#include <cmath>
#include <random>
#include <regex>

#include "tests/support/test_namespace.h"
#include "tests/support/server_fixture.h"
#include "tests/support/sound_files.h"

namespace zavo::test {
namespace {

constexpr double kRate = 48000.0;

class Tools : public ServerFixture {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        // The simulator keeps real time and drops what is late; the longest cycles (170 ms)
        // leave a loaded, sanitised or stalled virtual machine time to spare, so that every
        // sample can be compared.
        set("bufferSize", "8192");
    }
    void set(const std::string& name, const std::string& value) { setSetting(name, value); }
    // The capture is complete once the last client has left and the driver is closed.
    Sound capturedAfterClose() {
        EXPECT_TRUE(waitForLog("ZAVO driver closed."));
        return readSound(capturePath());
    }
    Run tool(const std::string& program, std::vector<std::string> arguments) {
        arguments.insert(arguments.end(), {"--no-start-server", "-q"});
        return run(program, arguments);
    }
};

struct PlayCase {
    const char* name;
    int fileFormat;        // libsndfile subtype of the played file
    int driverSampleType;  // sample type of the simulator's outputs
    float tolerance;       // largest difference allowed at the simulator's outputs
};

class PlayFormats : public Tools, public ::testing::WithParamInterface<PlayCase> {};

TEST_P(PlayFormats, TheFilesSamplesReachTheDriver) {
    const PlayCase& c = GetParam();
    set("outputSampleType", std::to_string(c.driverSampleType));
    captureOutputs();
    startServer("ZAVO Simulator");

    // Noise in 24-bit steps, with a first frame that is not silent (it marks where the file
    // begins in the capture). Files of fewer bits hold it rounded; what they hold is the
    // reference.
    Sound sound{48000, 2, {}};
    std::mt19937 random(7);
    std::uniform_int_distribution<int> steps(-8000000, 8000000);
    for (int f = 0; f < 12000; ++f)
        for (int ch = 0; ch < 2; ++ch)
            sound.frames.push_back(f == 0 ? 0.5f : static_cast<float>(steps(random)) / 8388608.0f);
    const std::string file = scratch("noise.wav");
    ASSERT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | c.fileFormat));
    const Sound written = readSound(file);

    const Run played = tool(ZAVO_PLAY, {file});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    // The last line counts the stream's dropouts.
    EXPECT_TRUE(std::regex_search(played.err, std::regex("zavo-play: [0-9]+ dropouts?\n$")))
        << played.err;
    const Sound captured = capturedAfterClose();
    ASSERT_EQ(captured.channels, 2);
    const size_t start = firstSound(captured);
    ASSERT_GE(captured.frameCount(), start + written.frameCount());
    size_t differing = 0;
    for (size_t f = 0; f < written.frameCount(); ++f)
        for (int ch = 0; ch < 2; ++ch)
            differing += std::fabs(captured.at(start + f, ch) - written.at(f, ch)) > c.tolerance;
    EXPECT_EQ(differing, 0u);
    for (size_t f = start + written.frameCount(); f < captured.frameCount(); ++f)
        ASSERT_EQ(captured.at(f, 0), 0.0f) << "frame " << f << " after the end of the file";
}

INSTANTIATE_TEST_SUITE_P(
    Tools, PlayFormats,
    ::testing::Values(PlayCase{"FloatToFloat", SF_FORMAT_FLOAT, 19, 0.0f},
                      PlayCase{"Int16ToInt16", SF_FORMAT_PCM_16, 16, 0.0f},
                      PlayCase{"Int24ToPacked24", SF_FORMAT_PCM_24, 17, 0.0f},
                      PlayCase{"FloatToInt16", SF_FORMAT_FLOAT, 16, 1.0f / 32768.0f},
                      PlayCase{"FloatToBigEndianInt32", SF_FORMAT_FLOAT, 2, 1.0f / 8388608.0f}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Tools, PlayConvertsTheFilesRateAndPlaysMonoOnTheFirstPair) {
    captureOutputs();
    startServer("ZAVO Simulator");
    Sound sound{44100, 1, {}};
    for (int f = 0; f < 22050; ++f)  // half a second of 1 kHz
        sound.frames.push_back(
            static_cast<float>(0.5 * std::sin(2.0 * M_PI * 1000.0 * f / 44100.0 + 0.3)));
    const std::string file = scratch("tone-44k.wav");
    ASSERT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));

    const Run played = tool(ZAVO_PLAY, {file});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    const Sound captured = capturedAfterClose();
    ASSERT_EQ(captured.channels, 2);
    const size_t start = firstSound(captured);
    size_t end = captured.frameCount();
    while (end > start && captured.at(end - 1, 0) == 0.0f) --end;
    // Half a second at the driver's rate, give or take the converter's edges.
    EXPECT_NEAR(static_cast<double>(end - start), 24000.0, 100.0);
    EXPECT_NEAR(risingCrossings(captured, 0, start, end), 500, 2);
    for (size_t f = start; f < end; ++f) ASSERT_EQ(captured.at(f, 0), captured.at(f, 1));
}

TEST_F(Tools, RecordingTheSimulatorsSineGivesTheSine) {
    startServer("ZAVO Simulator");  // its inputs carry 0.5 sin(2 pi 440 (c + 1) k / rate)
    const std::string file = scratch("recorded.wav");
    const Run recorded = tool(ZAVO_RECORD, {file, "--seconds", "0.5", "--channels", "0,1"});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    const Sound sound = readSound(file);
    ASSERT_EQ(sound.rate, 48000);
    ASSERT_EQ(sound.channels, 2);
    ASSERT_EQ(sound.frameCount(), 24000u);

    const long off = offTheSimulatorsSine(sound);
    ASSERT_GE(off, 0) << "channel 0 is no 440 Hz sine of amplitude 0.5";
    EXPECT_EQ(off, 0);
}

TEST_F(Tools, ToneGivesEveryChannelItsOwnFrequency) {
    captureOutputs();
    startServer("ZAVO Simulator");
    const Run toned = tool(ZAVO_TONE, {"--seconds", "0.5", "--frequency", "1000", "--level", "-6"});
    ASSERT_EQ(toned.exitCode, 0) << toned.err;
    const Sound captured = capturedAfterClose();
    const size_t start = firstSound(captured);
    const size_t end = std::min(captured.frameCount(), start + 23990);
    ASSERT_GT(end, start + 20000);
    EXPECT_NEAR(risingCrossings(captured, 0, start, end), 500, 2);
    EXPECT_NEAR(risingCrossings(captured, 1, start, end), 1000, 2);
    float peak = 0.0f;
    for (size_t f = start; f < end; ++f) peak = std::max(peak, std::fabs(captured.at(f, 0)));
    EXPECT_NEAR(peak, std::pow(10.0, -6.0 / 20.0), 1e-3);
}

class Latency : public Tools, public ::testing::WithParamInterface<int> {};

TEST_P(Latency, TheSimulatorsLoopBackIsOneBufferRoundTrip) {
    set("input", "loopback");
    set("bufferSize", std::to_string(GetParam()));
    startServer("ZAVO Simulator");
    // The median of seven: a stalled machine may delay the echo of a few.
    const Run measured = tool(ZAVO_LATENCY, {"--count", "7", "--max-ms", "100"});
    ASSERT_EQ(measured.exitCode, 0) << measured.err;
    char expected[96];
    std::snprintf(expected, sizeof expected, "round trip: %d frames = %.3f ms at 48000 Hz\n",
                  GetParam(), 1000.0 * GetParam() / kRate);
    EXPECT_EQ(measured.out.rfind(expected, 0), 0u) << measured.out;
}

INSTANTIATE_TEST_SUITE_P(Tools, Latency, ::testing::Values(256, 1024));

TEST_F(Tools, LatencyWithoutALoopBackSaysSo) {
    set("input", "silence");
    startServer("ZAVO Simulator");
    const Run measured = tool(ZAVO_LATENCY, {"--count", "1", "--max-ms", "200"});
    EXPECT_EQ(measured.exitCode, 1);
    EXPECT_NE(measured.err.find("no echo of output 0 on input 0"), std::string::npos)
        << measured.err;
}

TEST_F(Tools, AChannelTheDriverLacksIsARuntimeError) {
    startServer("ZAVO Simulator");
    for (const char* program : {ZAVO_TONE, ZAVO_RECORD}) {
        std::vector<std::string> arguments = {"--channels", "0,5"};
        if (program == std::string(ZAVO_RECORD))
            arguments.insert(arguments.end(), {scratch("x.wav"), "--seconds", "1"});
        const Run r = tool(program, arguments);
        EXPECT_EQ(r.exitCode, 1) << program;
        EXPECT_NE(r.err.find("there is no channel 5"), std::string::npos) << r.err;
    }
}

// Standard input and output: a pipe in, a pipe out, as a shell pipeline gives them.
TEST_F(Tools, PlayReadsAPipeAndRecordWritesOne) {
    captureOutputs();
    startServer("ZAVO Simulator");
    Sound sound{48000, 2, {}};
    std::mt19937 random(11);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (int f = 0; f < 12000; ++f)
        for (int ch = 0; ch < 2; ++ch) sound.frames.push_back(f == 0 ? 0.5f : noise(random));
    const std::string file = scratch("piped.wav");
    ASSERT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));

    const Run played = run("/bin/bash", {"-c", "set -o pipefail; cat '" + file + "' | " +
                                                   ZAVO_PLAY + " - --no-start-server -q"});
    ASSERT_EQ(played.exitCode, 0) << played.err;
    const Sound captured = capturedAfterClose();
    const size_t start = firstSound(captured);
    ASSERT_GE(captured.frameCount(), start + sound.frameCount());
    size_t differing = 0;
    for (size_t f = 0; f < sound.frameCount(); ++f)
        for (int ch = 0; ch < 2; ++ch)
            differing += captured.at(start + f, ch) != sound.at(f, ch);
    EXPECT_EQ(differing, 0u);

    // The simulator's inputs carry 440 Hz on input 0 and 880 Hz on input 1.
    const std::string recorded = scratch("piped.au");
    const Run record = run("/bin/bash", {"-c", "set -o pipefail; " + std::string(ZAVO_RECORD) +
                                                   " - --seconds 0.5 --channels 0,1 -q "
                                                   "--no-start-server | cat > '" +
                                                   recorded + "'"});
    ASSERT_EQ(record.exitCode, 0) << record.err;
    const Sound heard = readSound(recorded);
    ASSERT_EQ(heard.rate, 48000);
    ASSERT_EQ(heard.channels, 2);
    ASSERT_EQ(heard.frameCount(), 24000u);
    EXPECT_NEAR(risingCrossings(heard, 0, 0, heard.frameCount()), 220, 1);
    EXPECT_NEAR(risingCrossings(heard, 1, 0, heard.frameCount()), 440, 1);
}

// A recording cut short by Ctrl-C keeps what it has and says so in its exit status.
TEST_F(Tools, AnInterruptedRecordingKeepsItsFileAndEndsWithOne) {
    startServer("ZAVO Simulator");
    const std::string file = scratch("cut.wav");
    auto recorder = launch(ZAVO_RECORD, {file, "--seconds", "60", "-q", "--no-start-server"});
    ASSERT_TRUE(recorder);
    // Some audio in the file: the header alone is 80 bytes.
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(file, error) > 100000 && !error;
    }));
    recorder->kill(SIGINT);
    ASSERT_TRUE(recorder->wait(10000));
    EXPECT_EQ(recorder->exitCode(), 1);
    EXPECT_NE(recorder->errorOutput().find("interrupted after"), std::string::npos)
        << recorder->errorOutput();
    EXPECT_GT(readSound(file).frameCount(), 10000u);
}

// Without --seconds it records until interrupted, as arecord does, and that is its end.
TEST_F(Tools, WithoutALengthARecordingGoesOnUntilInterrupted) {
    startServer("ZAVO Simulator");
    const std::string file = scratch("open.wav");
    auto recorder = launch(ZAVO_RECORD, {file, "-q", "--no-start-server"});
    ASSERT_TRUE(recorder);
    ASSERT_TRUE(waitFor([&] {
        std::error_code error;
        return std::filesystem::file_size(file, error) > 100000 && !error;
    }));
    EXPECT_FALSE(recorder->wait(200)) << recorder->errorOutput();
    recorder->kill(SIGINT);
    ASSERT_TRUE(recorder->wait(10000));
    EXPECT_EQ(recorder->exitCode(), 0) << recorder->errorOutput();
    EXPECT_EQ(recorder->errorOutput().find("interrupted"), std::string::npos)
        << recorder->errorOutput();
    const Sound recorded = readSound(file);
    ASSERT_GT(recorded.frameCount(), 10000u);
    // The simulator's sine, whole up to where the recording stopped.
    EXPECT_EQ(offTheSimulatorsSine(recorded), 0);
}

// The library's callbacks stop a stream as soon as it can't go on as it began: the server's
// end, and a rate change that would play the rest at the wrong speed.
TEST_F(Tools, StreamsStopAtOnceWhenTheServerEndsOrTheRateChanges) {
    const auto startedClients = [this] {
        int started = 0;
        for (const ClientSlot& slot : region().slots) started += sharedLoad(slot.started) != 0;
        return started;
    };
    startServer("ZAVO Simulator");
    auto tone = launch(ZAVO_TONE, {"--seconds", "0", "-q", "--no-start-server"});
    ASSERT_TRUE(tone);
    ASSERT_TRUE(waitFor([&] { return startedClients() == 1; }));
    stopServer();
    ASSERT_TRUE(tone->wait(10000));
    EXPECT_EQ(tone->exitCode(), 1);
    EXPECT_NE(tone->errorOutput().find("the ZAVO server has ended"), std::string::npos)
        << tone->errorOutput();

    startServer("ZAVO Simulator");
    Sound sound{48000, 2, std::vector<float>(48000 * 2 * 20, 0.25f)};
    const std::string file = scratch("long.wav");
    ASSERT_TRUE(writeSound(file, sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    auto player = launch(ZAVO_PLAY, {file, "-q", "--no-start-server"});
    ASSERT_TRUE(player);
    ASSERT_TRUE(waitFor([&] { return startedClients() == 1; }));
    ASSERT_EQ(control("rate 44100"), "rate 44100 -> done");
    ASSERT_TRUE(player->wait(10000));
    EXPECT_EQ(player->exitCode(), 1);
    EXPECT_NE(player->errorOutput().find("sample rate changed from 48000 Hz to 44100 Hz"),
              std::string::npos)
        << player->errorOutput();
}

// Mistakes on the command line end with 2 before anything else happens (no server is
// started: none runs here, and a mistake must not be reported as a missing server); --help
// and --version with 0. Every program of the project, the same way.
TEST(ToolCommandLines, MistakesEndWithTwoAndHelpAndVersionWithZero) {
    ScopedNamespace ns;
    struct Case {
        const char* program;
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;  // on standard output or error
    };
    const std::vector<Case> cases = {
        {ZAVO_PLAY, {}, 2, "FILE is required"},
        {ZAVO_PLAY, {"a.wav", "--channels", "0,x"}, 2, "not a list of channel numbers"},
        {ZAVO_RECORD, {"a.xyz", "--seconds", "1"}, 2, "can't tell the file type"},
        {ZAVO_RECORD, {"a.wav", "--seconds", "-1"}, 2, "must be more than 0 s"},
        {ZAVO_RECORD, {"a.ogg", "--seconds", "1", "--format", "pcm24"}, 2, "can't hold"},
        {ZAVO_TONE, {"--channels", "1,1"}, 2, "listed twice"},
        {ZAVO_TONE, {"--amplitude", "0.5", "--level", "-6"}, 2, "excludes"},
        {ZAVO_TONE, {"--frequency", "0"}, 2, "must be between 1 and 20000 Hz"},
        {ZAVO_TONE, {"--frequency", "1e400"}, 2, "is not a number"},
        {ZAVO_LATENCY, {"--count", "0"}, 2, "must be between 1 and 100"},
        {ZAVO_REGISTRY, {}, 2, "subcommand"},
        {ZAVO_ALSA_DEVICES, {"--bogus"}, 2, "--bogus"},
        {ZAVO_JACK, {}, 2, "no program given"},
        {ZAVO_JACK, {"--bogus", "true"}, 2, "unknown option --bogus"},
        {ZAVO_JACK, {"/nonexistent/program"}, 1, "cannot run /nonexistent/program"},
    };
    for (const Case& c : cases) {
        auto child = ChildProcess::start(c.program, c.arguments);
        ASSERT_TRUE(child && child->wait(10000));
        const std::string said = child->output() + child->errorOutput();
        EXPECT_EQ(child->exitCode(), c.exitCode)
            << c.program << " " << ::testing::PrintToString(c.arguments) << "\n" << said;
        EXPECT_NE(said.find(c.says), std::string::npos) << c.program << ": " << said;
        EXPECT_EQ(said.find("server"), std::string::npos) << c.program << ": " << said;
    }
    for (const char* program :
         {ZAVO_PLAY, ZAVO_RECORD, ZAVO_TONE, ZAVO_LATENCY, ZAVO_REGISTRY, ZAVO_ALSA_DEVICES, ZAVO_JACK}) {
        const std::string name = std::filesystem::path(program).filename().string();
        auto help = ChildProcess::start(program, {"--help"});
        ASSERT_TRUE(help && help->wait(10000));
        EXPECT_EQ(help->exitCode(), 0) << name;
        EXPECT_NE(help->output().find("Usage: " + name), std::string::npos) << help->output();
        auto version = ChildProcess::start(program, {"--version"});
        ASSERT_TRUE(version && version->wait(10000));
        EXPECT_EQ(version->exitCode(), 0) << name;
        EXPECT_EQ(version->output(), name + " " + ZAVO_VERSION + "\n");
    }
}

// Without a server (and without starting one) every program fails with 1 and says why.
TEST(ToolCommandLines, NoServerIsARuntimeError) {
    ScopedNamespace ns;
    char pattern[] = "/tmp/zavo-tools-noserver-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::string dir = pattern;
    Sound sound{48000, 1, std::vector<float>(480, 0.25f)};
    ASSERT_TRUE(writeSound(dir + "/a.wav", sound, SF_FORMAT_WAV | SF_FORMAT_FLOAT));
    const std::vector<std::vector<std::string>> runs = {
        {ZAVO_PLAY, dir + "/a.wav"},
        {ZAVO_RECORD, dir + "/b.wav", "--seconds", "1"},
        {ZAVO_TONE},
        {ZAVO_LATENCY},
    };
    for (const auto& r : runs) {
        std::vector<std::string> arguments(r.begin() + 1, r.end());
        arguments.push_back("--no-start-server");
        auto child = ChildProcess::start(r[0], arguments);
        ASSERT_TRUE(child && child->wait(10000));
        EXPECT_EQ(child->exitCode(), 1) << r[0];
        EXPECT_NE(child->errorOutput().find("no ZAVO server is running"), std::string::npos)
            << child->errorOutput();
    }
    auto missing = ChildProcess::start(ZAVO_PLAY, {dir + "/missing.wav", "--no-start-server"});
    ASSERT_TRUE(missing && missing->wait(10000));
    EXPECT_EQ(missing->exitCode(), 1);
    EXPECT_NE(missing->errorOutput().find("cannot read " + dir + "/missing.wav"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zavo::test
