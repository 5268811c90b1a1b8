// The cycle's deadline as a client meets it: one that works most of each period is heard
// whole, and a reply that comes once the next cycle has begun is never mixed into it; in
// both ways of collecting output. Real client processes, the simulator's clock and what
// reached its outputs.

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

// Long periods, so that a loaded machine's scheduling delays are small beside the 5 % the
// busiest client leaves: 8192 frames at 12 kHz, 683 ms.
constexpr int kFrames = 8192;
constexpr int kRate = 12000;
// Cycles heard in a row before a run ends.
constexpr int kCyclesHeard = 5;

// What a run of play() heard and what the client did.
struct Played {
    // Per cycle of the run, the number its output carried, 0 for silence, -1 for a
    // buffer that is not one number.
    std::vector<int64_t> codes;
    // Per cycle the client's callback ran for, how long after the cycle's time stamp it
    // returned.
    std::map<size_t, int64_t> replyNs;
    // The earliest deadline the server had while the run lasted.
    int64_t deadlineNs = 0;
    int64_t periodNs = 0;
};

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
    // kCyclesHeard cycles after its first one heard.
    Played play(const std::string& percent, const std::string& every,
             const std::string& workPercent = "0") {
        ChildProcess& c = client("busy", {"attach", "channels", "-", "0", "cyclecode", "busy",
                                          percent, every, "work", workPercent, "start", "wait",
                                          "stop", "replytimes", "detach"});
        EXPECT_EQ(c.expect("start").value_or(""), "start 0");
        Played run;
        run.periodNs = server().cycle().periodNs();
        run.deadlineNs = server().cycle().deadlineNs();
        const uint64_t cycles = cyclesCounted();
        EXPECT_TRUE(waitFor(
            [&] {
                run.deadlineNs = std::min(run.deadlineNs, server().cycle().deadlineNs());
                return cyclesCounted() >= cycles + 2 * kCyclesHeard + 2;
            },
            60000));
        c.send("go");
        const std::string times = c.expect("replytimes").value_or("");
        std::istringstream words(times);
        std::string word;
        words >> word >> word;  // "replytimes 0"
        for (size_t n = 0; words >> n && words.get() == ':';) words >> run.replyNs[n];
        EXPECT_TRUE(c.wait());
        // The driver closed, so the capture is whole. Told by the region, not the log: the
        // log folds a run's lines the third time they come alike.
        EXPECT_TRUE(waitFor([&] { return sharedLoad(region().header.driverLoaded) == 0; }));
        int channels = 0;
        const std::vector<float> frames = readCapture(channels);
        const size_t block = static_cast<size_t>(kFrames) * static_cast<size_t>(channels);
        for (size_t at = 0; channels > 0 && at + block <= frames.size(); at += block) {
            const float first = frames[at];
            bool whole = true;
            for (size_t f = at; f < at + block; f += static_cast<size_t>(channels))
                whole = whole && frames[f] == first;
            run.codes.push_back(whole ? std::llround(first * (1 << 20)) : -1);
        }
        return run;
    }

    uint64_t cyclesCounted() {
        CycleStats counted{};
        server().cycle().accounting().snapshot(counted);
        return counted.cycles;
    }
};

std::string show(const Played& run) {
    std::string text = "period " + std::to_string(run.periodNs) + " ns, deadline " +
                       std::to_string(run.deadlineNs) + " ns; heard:";
    for (const int64_t code : run.codes) text += " " + std::to_string(code);
    text += "; replies (cycle:ns):";
    for (const auto& [n, ns] : run.replyNs)
        text += " " + std::to_string(n) + ":" + std::to_string(ns);
    return text;
}

// Cycle n's output carries n + 1. From the first cycle heard on (the first ones of a run may
// come late while the client warms up), every cycle whose reply came before the deadline is
// heard whole, and the client is heard, working that share of each period, for kCyclesHeard
// cycles at least. A reply that the machine held up past the deadline (the client spins at
// ordinary priority beside whatever else runs) costs that cycle only: silence, or, when the
// machine held the server up as well, the device's previous buffer again. At 90 and 95 % a
// deadline at a fixed 7/8 of the period would hear none.
TEST_P(Deadline, AClientThatWorksMostOfEachPeriodIsHeardWhole) {
    // What passes between the callback's return and the server's taking the reply: the
    // library's flag and event, the server's real-time thread waking.
    constexpr int64_t kReplyPathNs = 1'000'000;
    for (const int percent : {80, 90, 95}) {
        SCOPED_TRACE(std::to_string(percent) + " % of the period");
        const Played run = play(std::to_string(percent), "1");
        ASSERT_GT(run.periodNs, 0);
        auto heard = [&](size_t n) { return run.codes[n] == static_cast<int64_t>(n) + 1; };
        size_t first = 0;
        while (first < run.codes.size() && !heard(first)) ++first;
        size_t heardBusy = 0;
        for (size_t n = first; n < run.codes.size(); ++n) {
            const auto reply = run.replyNs.find(n);
            const bool inTime =
                reply != run.replyNs.end() && reply->second + kReplyPathNs <= run.deadlineNs;
            if (inTime)
                EXPECT_TRUE(heard(n)) << "cycle " << n << ", replied " << reply->second
                                      << " ns into it: " << show(run);
            else
                EXPECT_TRUE(heard(n) || run.codes[n] == 0 || run.codes[n] == run.codes[n - 1])
                    << "cycle " << n << ": " << show(run);
            if (heard(n) && reply != run.replyNs.end() &&
                reply->second * 100 >= run.periodNs * percent)
                ++heardBusy;
        }
        EXPECT_GE(heardBusy, static_cast<size_t>(kCyclesHeard)) << show(run);
    }
}

// Every other cycle the client works until 130 % of a period: its reply comes in the next
// cycle, which must not take it for its own (it would mix the half the client is about to
// clear and write for that cycle, or wrote two cycles before); the next cycle's own reply
// follows a fifth of a period later and is heard.
TEST_P(Deadline, AReplyToAnEarlierCycleIsNotMixedIntoTheNext) {
    const Played run = play("130", "2", "20");
    const std::vector<int64_t>& codes = run.codes;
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
            << "cycle " << n << ": " << show(run);
    }
    EXPECT_GE(heard, static_cast<size_t>(kCyclesHeard / 2)) << show(run);
    EXPECT_GE(without, static_cast<size_t>(kCyclesHeard / 2)) << show(run);
}

INSTANTIATE_TEST_SUITE_P(OutputReady, Deadline, ::testing::Values(0, 1),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return info.param != 0 ? std::string("ReplyThread")
                                                    : std::string("SwitchWaits");
                         });

}  // namespace
}  // namespace zavo::test
