// The cycle's deadline as a client meets it: one that works most of each period is heard
// whole, and a reply that comes once the next cycle has begun is never mixed into it; in
// both ways of collecting output. Real client processes, the simulator's clock and what
// reached its outputs.

#include <cmath>
#include <string>
#include <vector>

#include "server_fixture.h"

namespace zavo::test {
namespace {

// Long periods, so that a loaded machine's scheduling delays are small beside the 5 % the
// busiest client leaves: 8192 frames at 12 kHz, 683 ms.
constexpr int kFrames = 8192;
constexpr int kRate = 12000;
// Cycles heard in a row before a run ends.
constexpr int kCyclesHeard = 5;

class Deadline : public ServerFixture, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override {
        ServerFixture::SetUp();
        setSetting("bufferSize", std::to_string(kFrames));
        setSetting("sampleRate", std::to_string(kRate));
        setSetting("outputReady", std::to_string(GetParam()));
        captureOutputs();
        startServer();
    }

    // Plays one client that marks each cycle's output with the cycle's number (`cyclecode`)
    // and works busy as `busy` says, through a run of the driver long enough for
    // kCyclesHeard cycles after its first one heard; returns, per cycle of the run, the
    // number its output carried, 0 for silence, -1 for a buffer that is not one number.
    std::vector<int64_t> play(const std::string& percent, const std::string& every,
                              const std::string& workPercent = "0") {
        const int closed = logCount("ZAVO driver closed.");
        ChildProcess& c = client("busy", {"attach", "channels", "-", "0", "cyclecode", "busy",
                                          percent, every, "work", workPercent, "start", "wait",
                                          "stop", "detach"});
        EXPECT_EQ(c.expect("start").value_or(""), "start 0");
        const uint64_t cycles = cyclesCounted();
        EXPECT_TRUE(
            waitFor([&] { return cyclesCounted() >= cycles + 2 * kCyclesHeard + 2; }, 60000));
        c.send("go");
        EXPECT_TRUE(c.wait());
        EXPECT_TRUE(waitFor([&] { return logCount("ZAVO driver closed.") > closed; }));
        int channels = 0;
        const std::vector<float> frames = readCapture(channels);
        std::vector<int64_t> codes;
        const size_t block = static_cast<size_t>(kFrames) * static_cast<size_t>(channels);
        for (size_t at = 0; channels > 0 && at + block <= frames.size(); at += block) {
            const float first = frames[at];
            bool whole = true;
            for (size_t f = at; f < at + block; f += static_cast<size_t>(channels))
                whole = whole && frames[f] == first;
            codes.push_back(whole ? std::llround(first * (1 << 20)) : -1);
        }
        return codes;
    }

    uint64_t cyclesCounted() {
        CycleStats counted{};
        server().cycle().accounting().snapshot(counted);
        return counted.cycles;
    }
};

std::string show(const std::vector<int64_t>& codes) {
    std::string text;
    for (size_t n = 0; n < codes.size(); ++n)
        text += (n ? " " : "") + std::to_string(codes[n]);
    return text;
}

// Cycle n's output carries n + 1. From the first cycle heard on (the first ones of a run may
// come late while the client warms up), every cycle is heard, until the client stops.
TEST_P(Deadline, AClientThatWorksMostOfEachPeriodIsHeardWhole) {
    for (const char* percent : {"80", "90", "95"}) {
        SCOPED_TRACE(std::string(percent) + " % of the period");
        const std::vector<int64_t> codes = play(percent, "1");
        size_t first = 0;
        while (first < codes.size() && codes[first] == 0) ++first;
        size_t last = codes.size();
        while (last > first && codes[last - 1] == 0) --last;
        EXPECT_GE(last - first, static_cast<size_t>(kCyclesHeard)) << show(codes);
        for (size_t n = first; n < last; ++n)
            EXPECT_EQ(codes[n], static_cast<int64_t>(n) + 1) << "cycle " << n << ": " << show(codes);
    }
}

// Every other cycle the client works until 130 % of a period: its reply comes in the next
// cycle, which must not take it for its own (it would mix the half the client is about to
// clear and write for that cycle, or wrote two cycles before); the next cycle's own reply
// follows a fifth of a period later and is heard.
TEST_P(Deadline, AReplyToAnEarlierCycleIsNotMixedIntoTheNext) {
    const std::vector<int64_t> codes = play("130", "2", "20");
    size_t heard = 0, without = 0;
    for (size_t n = 0; n < codes.size(); ++n) {
        if (codes[n] == static_cast<int64_t>(n) + 1) {
            ++heard;
            continue;
        }
        // A cycle that went without the client is silence; or, when the machine woke the
        // server too late for the device, the device's previous buffer again.
        ++without;
        EXPECT_TRUE(codes[n] == 0 || (n > 0 && codes[n] == codes[n - 1]))
            << "cycle " << n << ": " << show(codes);
    }
    EXPECT_GE(heard, static_cast<size_t>(kCyclesHeard / 2)) << show(codes);
    EXPECT_GE(without, static_cast<size_t>(kCyclesHeard / 2)) << show(codes);
}

INSTANTIATE_TEST_SUITE_P(OutputReady, Deadline, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param != 0 ? std::string("ReplyThread")
                                                    : std::string("SwitchWaits");
                         });

}  // namespace
}  // namespace zavo::test
