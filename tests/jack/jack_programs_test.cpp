// The programs JACK2 ships, unchanged, through zavo-jack against a server on the simulated
// device.

#include <signal.h>

#include <cmath>
#include <cstdio>
#include <sstream>

#include "tests/jack/jack_scene.h"

namespace zavo::test {
namespace {

using JackPrograms = JackScene;

// Splits on newlines with getline, so a last line without a newline is kept and a trailing newline
// adds no empty line; empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST_F(JackPrograms, SimpleClientsSineReachesTheDeviceAtItsPitch) {
    captureOutputs();
    startServer();
    auto client = launch({"jack_simple_client"});
    ASSERT_TRUE(client != nullptr);
    ASSERT_TRUE(waitForLog("Client jack_simple_client attached."));
    // Waiting for exactly one attached client before the sleep means most of the 1.5 seconds that
    // follow are spent playing, so each channel has well over the one second of tone checked
    // below.
    ASSERT_TRUE(waitUntil([&] { return server().attachedClientCount() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    interrupt(*client);
    EXPECT_EQ(client->exitCode(), 0) << client->errorOutput();
    const Sound captured = capturedAfterClose();
    ASSERT_EQ(captured.channels, 2);
    // Its table: 200 steps of a sine of 0.2, one step a frame on the left, three on the right.
    for (const auto& [channel, hertz] : {std::pair{0, 240.0}, std::pair{1, 720.0}}) {
        const Tone tone = toneOn(captured, channel);
        // An assertion rather than an expectation: a silent channel gives toneOn's zeros, and its
        // pitch and peak would say nothing more.
        ASSERT_GT(tone.seconds, 1.0) << "channel " << channel;
        EXPECT_NEAR(tone.hertz, hertz, 2.0) << "channel " << channel;
        EXPECT_NEAR(tone.peak, 0.2f, 0.001f) << "channel " << channel;
    }
}

TEST_F(JackPrograms, AnotherProcessConnectsAndDisconnectsARunningClient) {
    captureOutputs();
    startServer();
    // 600 beats a minute is ten a second; its port is named after the tempo, hence metro:600_bpm
    // below.
    auto metro = launch({"jack_metro", "-b", "600", "-f", "1000", "-D", "50", "-n", "metro"});
    ASSERT_TRUE(metro != nullptr);
    // connect retries until the port exists, so it also waits for metro to have registered it.
    ASSERT_TRUE(connect("metro:600_bpm", "system:playback_2"));
    const ProgramRun listed = run({"jack_lsp", "-c"});
    // jack_lsp -c prints each port and under it, indented by three spaces, each port it is
    // connected to; the connection must show from both ends.
    EXPECT_NE(listed.out.find("system:playback_2\n   metro:600_bpm\n"), std::string::npos) << listed.out;
    EXPECT_NE(listed.out.find("metro:600_bpm\n   system:playback_2\n"), std::string::npos) << listed.out;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ASSERT_TRUE(connect("metro:600_bpm", "system:playback_2", false));
    // After the disconnection no port lists metro's port as a connection at all.
    EXPECT_EQ(run({"jack_lsp", "-c"}).out.find("   metro:600_bpm"), std::string::npos);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    interrupt(*metro);
    const Sound captured = capturedAfterClose();
    // Ten beats a second (of its default amplitude, 0.5) on the right channel while
    // connected, nothing on the left.
    const Tone beats = toneOn(captured, 1);
    EXPECT_GT(beats.seconds, 0.5);
    EXPECT_NEAR(beats.peak, 0.5f, 0.01f);
    EXPECT_EQ(toneOn(captured, 0).seconds, 0.0);
    // After the disconnection the device got silence: the sound ends well before the capture.
    size_t last = captured.frameCount();
    while (last > 0 && captured.at(last - 1, 1) == 0.0f) --last;
    // 24000 frames are half a second at 48000 Hz, against the full second of sleep between the
    // disconnection and the interrupt.
    EXPECT_GT(captured.frameCount() - last, 24000u) << "the beats went on after jack_disconnect";
}

TEST_F(JackPrograms, RecRecordsTheSimulatorsInput) {
    startServer();  // its inputs carry 0.5 sin(2 pi 440 (c + 1) k / rate)
    const std::string file = scratch("recorded.wav");
    const ProgramRun recorded =
        run({"jack_rec", "-f", file, "-d", "1", "-b", "32", "system:capture_1", "system:capture_2"});
    ASSERT_EQ(recorded.exitCode, 0) << recorded.err;
    const Sound sound = readSound(file);
    ASSERT_EQ(sound.channels, 2);
    // One second at 48000 frames a second is at least 48000 frames.
    ASSERT_GE(sound.frameCount(), 48000u);
    // From its first frame on: it connects its ports before it starts writing.
    const long off = offTheSimulatorsSine(sound);
    ASSERT_GE(off, 0) << "channel 0 is no 440 Hz sine of amplitude 0.5";
    // A negative offset already failed as no sine at all; anything above zero would mean frames
    // recorded before the sine starts.
    EXPECT_EQ(off, 0);
}

TEST_F(JackPrograms, ThruPlaysTheInputItReceives) {
    captureOutputs();
    startServer();
    auto thru = launch({"jack_thru"});
    ASSERT_TRUE(thru != nullptr);
    ASSERT_TRUE(waitForLog("Client jack_thru attached."));
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    interrupt(*thru);
    const Sound captured = capturedAfterClose();
    // From the simulator's inputs, 440 × (c + 1) gives 440 Hz on capture 1 and 880 Hz on capture
    // 2, each at amplitude 0.5, passed straight through.
    for (const auto& [channel, hertz] : {std::pair{0, 440.0}, std::pair{1, 880.0}}) {
        const Tone tone = toneOn(captured, channel);
        EXPECT_GT(tone.seconds, 1.0) << "channel " << channel;
        EXPECT_NEAR(tone.hertz, hertz, 2.0) << "channel " << channel;
        EXPECT_NEAR(tone.peak, 0.5f, 0.001f) << "channel " << channel;
    }
}

TEST_F(JackPrograms, IodelayMeasuresTheLatencyThePortsReport) {
    // The simulator's loop-back gives each input the outputs of the cycle before: a round trip
    // of one cycle, which its latencies say when the input is counted as immediate.
    set("input", "loopback");
    set("bufferSize", "256");
    set("inputLatency", "0");
    set("outputLatency", "256");
    startServer();
    auto iodelay = launch({"jack_iodelay"});
    ASSERT_TRUE(iodelay != nullptr);
    ASSERT_TRUE(connect("jack_delay:out", "system:playback_1"));
    ASSERT_TRUE(connect("system:capture_1", "jack_delay:in"));
    // jack_lsp -l prints each port's name at the start of a line and its latency ranges on
    // indented lines below it.
    const ProgramRun ports = run({"jack_lsp", "-l"});
    // The capture port's capture latency and the playback port's playback latency.
    unsigned capture = 0, playback = 0;
    std::string port;
    for (const std::string& line : linesOf(ports.out)) {
        // Each line starting with system: names the port that the following latency lines belong
        // to.
        if (line.rfind("system:", 0) == 0) port = line;
        // The latency is printed as a range [min max]; %*u skips the minimum and the maximum is
        // kept. Lines that do not match leave the value as it was.
        if (port == "system:capture_1") std::sscanf(line.c_str(), " port capture latency = [ %*u %u ]", &capture);
        if (port == "system:playback_1") std::sscanf(line.c_str(), " port playback latency = [ %*u %u ]", &playback);
    }
    // With the settings above, 0 for the capture port plus 256 for the playback port.
    EXPECT_EQ(capture + playback, 256u) << ports.out;
    double measured = -1;
    ASSERT_TRUE(waitUntil([&] {
        // Drains every line available, waiting up to 100 ms for each; the last line that parses
        // wins.
        while (auto line = iodelay->readLine(100))
            std::sscanf(line->c_str(), " %lf frames", &measured);
        return measured > 0;
    }, 10000)) << "jack_iodelay measured nothing";
    interrupt(*iodelay);
    // The measured round trip must match the reported latencies to within a frame, here 256.
    EXPECT_NEAR(measured, capture + playback, 1.0);
}

struct FactCase {
    const char* name;
    std::vector<std::string> command;
    int exitCode;
    std::string output;  // a line the program prints (standard output, then error)
};

// gtest prints a parameter through this overload, so a failing case shows its name rather than its
// bytes.
void PrintTo(const FactCase& c, std::ostream* out) { *out << c.name; }

class JackFacts : public JackScene, public ::testing::WithParamInterface<FactCase> {};

TEST_P(JackFacts, AProgramTellsWhatTheServerHas) {
    const FactCase& c = GetParam();
    startServer();
    const ProgramRun r = run(c.command);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    // The expected text may appear on either stream, as the two are searched together.
    EXPECT_NE((r.out + r.err).find(c.output), std::string::npos) << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(
    JackPrograms, JackFacts,
    ::testing::Values(
        FactCase{"Samplerate", {"jack_samplerate"}, 0, "48000\n"},
        FactCase{"Bufsize", {"jack_bufsize"}, 0, std::to_string(JackScene::kCycleFrames) + "\n"},
        FactCase{"BufsizeTheDriverRefuses", {"jack_bufsize", "512"}, 22,
                 "the ZAVO server's driver runs with " + std::to_string(JackScene::kCycleFrames) +
                     " frames per cycle"},
        FactCase{"Wait", {"jack_wait", "-c"}, 0, "running\n"},
        FactCase{"LspListsTheDriversChannelsWithTheirNames",
                 {"jack_lsp", "-A", "-t"}, 0,
                 "system:playback_2\n   Output 2\n\t32 bit float mono audio\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JackPrograms, CpuLoadReportsTheServersCycle) {
    startServer();
    auto load = launch({"jack_cpu_load"});
    ASSERT_TRUE(load != nullptr);
    // The server publishes its cycle ten times a second: the first lines may still be 0.
    double percent = 0;
    ASSERT_TRUE(waitUntil([&] {
        while (auto line = load->readLine(100)) std::sscanf(line->c_str(), "jack DSP load %lf", &percent);
        return percent > 0;
    }, 10000));
    interrupt(*load);
    EXPECT_LT(percent, 100.0);
}

TEST_F(JackPrograms, TransportIsSharedByEveryClient) {
    startServer();
    auto showtime = launch({"jack_showtime"});
    ASSERT_TRUE(showtime != nullptr);
    ASSERT_TRUE(waitForLog("Client showtime attached."));
    auto transport = launch({"jack_transport"}, ChildOptions{true, ErrorOutput::Collect, {}});
    ASSERT_TRUE(transport != nullptr);
    // jack_showtime prints all the time: its output is read meanwhile, or it would wait for
    // a full pipe.
    const auto watch = [&](int ms) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) showtime->readLine(10);
    };
    transport->send("play");
    // 48000 frames in a second at 4096 frames a cycle is about 11.7 cycles.
    watch(1000);  // a dozen cycles
    transport->send("stop");
    // 96000 frames are two seconds at 48000 Hz, well away from any frame a dozen cycles of rolling
    // reach.
    transport->send("locate 96000");
    watch(300);
    transport->send("quit");
    ASSERT_TRUE(transport->wait(10000));
    watch(100);
    EXPECT_EQ(transport->exitCode(), 0) << transport->errorOutput();
    interrupt(*showtime);
    // What the other process saw: rolling in whole cycles, then stopped where it was put.
    unsigned previous = 0;
    int rolling = 0, steps = 0, wrongSteps = 0;
    bool located = false;
    for (const std::string& line : showtime->lines()) {
        unsigned frame = 0;
        char state[16] = {};
        // Only lines giving both a frame and a state count; others, such as headers, are skipped.
        if (std::sscanf(line.c_str(), "frame = %u %*[^:]: %15s", &frame, state) != 2) continue;
        if (std::string(state) == "Rolling") {
            ++rolling;
            // Repeated lines within one cycle show the same frame; only a change is a step, and
            // every step must be a whole number of 4096-frame cycles, e.g. 8192 to 12288.
            if (frame != previous) {
                ++steps;
                wrongSteps += (frame - previous) % kCycleFrames != 0;
            }
        }
        located = located || (frame == 96000 && std::string(state) == "Stopped");
        // previous follows stopped lines too, so the first rolling line after a stop is measured
        // from where the transport stood.
        previous = frame;
    }
    EXPECT_GE(steps, 5) << "the transport did not roll";
    EXPECT_EQ(wrongSteps, 0);
    EXPECT_GT(rolling, 0);
    // A digest of the output for the failure message: a line is kept only when its frame part or
    // its state part differs from the line before.
    std::string changes;
    std::string last;
    for (const std::string& line : showtime->lines()) {
        // Everything from "state:" on, or the whole line when it has no state.
        const auto state = line.substr(line.find("state:") == std::string::npos ? 0 : line.find("state:"));
        const auto frame = line.substr(0, line.find("frame_time"));
        if (frame + state != last) changes += line + "\n";
        last = frame + state;
    }
    EXPECT_TRUE(located) << changes;
}

TEST_F(JackPrograms, AConnectionBetweenTwoClientsIsRefusedSayingWhy) {
    startServer();
    auto thru = launch({"jack_thru"});
    auto metro = launch({"jack_metro", "-b", "120", "-n", "metro"});
    ASSERT_TRUE(thru != nullptr && metro != nullptr);
    ASSERT_TRUE(waitForLog("Client metro attached.") && waitForLog("Client jack_thru attached."));
    ProgramRun refused;
    // jack_connect is retried while either port is still unknown, so the refusal checked below is
    // the one for a connection between two clients.
    ASSERT_TRUE(waitUntil([&] {
        refused = run({"jack_connect", "metro:120_bpm", "jack_thru:input_1"});
        return refused.err.find("no port named") == std::string::npos;
    }, 10000));
    EXPECT_NE(refused.exitCode, 0);
    EXPECT_NE(refused.err.find("the ZAVO server has no routing between clients"), std::string::npos)
        << refused.err;
    interrupt(*thru);
    interrupt(*metro);
}

TEST_F(JackPrograms, AKilledProgramFreesItsSlotAndItsPorts) {
    startServer();
    auto client = launch({"jack_simple_client"});
    ASSERT_TRUE(client != nullptr);
    ASSERT_TRUE(waitUntil([&] { return run({"jack_lsp"}).out.find("jack_simple_client:output1") != std::string::npos; }));
    // SIGKILL leaves the program no chance to close its client: the server has to notice the loss
    // itself.
    client->kill(SIGKILL);
    EXPECT_TRUE(waitForLog("!!!LOST CONNECTION TO jack_simple_client"));
    EXPECT_TRUE(waitUntil([&] { return server().attachedClientCount() == 0; }));
    // Its record in the graph is no one's any more: its ports are gone, its name free again.
    const ProgramRun listed = run({"jack_lsp"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    EXPECT_EQ(listed.out.find("jack_simple_client"), std::string::npos) << listed.out;
    // The same name again: its port must reappear, so the name was free and its slot usable.
    auto again = launch({"jack_simple_client"});
    EXPECT_TRUE(waitUntil([&] { return run({"jack_lsp"}).out.find("jack_simple_client:output1") != std::string::npos; }));
    interrupt(*again);
}

}  // namespace
}  // namespace zavo::test
