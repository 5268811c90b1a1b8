// Dropouts are seen and named: a client that is late now and then is named in the log and in
// the published counts, its lateness reaches its own xrun callback, and the others' counts
// stay clean. The published counts are read from another process while the server streams.

#include <nlohmann/json.hpp>

#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

using Dropouts = ServerFixture;

// The log line that starts with `prefix`, or nothing.
std::optional<std::string> logLineStarting(const std::vector<std::string>& lines,
                                           const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return line;
    return std::nullopt;
}

TEST_F(Dropouts, ASlowClientIsNamedCountedAndToldAndTheOthersStayClean) {
    // Long cycles (171 ms, handed over shortly before the next begins), so that only the
    // slow client misses one, also on a loaded machine under a sanitizer.
    setSetting("bufferSize", "8192");
    startServer();
    ChildProcess& steady = client("Steady", {"xruns", "attach", "channels", "-", "0", "output",
                                             "0.25", "keep"});
    // 400 ms in every 5th cycle misses at least that one.
    ChildProcess& slow = client("Slowpoke", {"xruns", "attach", "channels", "-", "1", "stall",
                                             "400", "5", "keep"});
    // Both have their buffers before either starts: buffers made for a client while another
    // streams restart the driver, and a reply to the cycle cut short by that (a client slow
    // to answer its first wake on a busy machine) comes after its cycle, as a late one.
    ASSERT_EQ(steady.expect("channels").value_or(""), "channels 0");
    ASSERT_EQ(slow.expect("channels").value_or(""), "channels 0");
    steady.send("start");
    slow.send("start");
    ASSERT_EQ(steady.expect("start").value_or(""), "start 0");
    ASSERT_EQ(slow.expect("start").value_or(""), "start 0");

    // The slow client hears of its own misses.
    ASSERT_TRUE(slow.expect("xrun 2", 10000).has_value());
    ASSERT_TRUE(waitFor([&] {
        return logLineStarting(logLines(), "Client Slowpoke was late for ").has_value();
    }));
    const std::string line = *logLineStarting(logLines(), "Client Slowpoke was late for ");
    unsigned long long late = 0, of = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "Client Slowpoke was late for %llu of the last %llu cycles.",
                          &late, &of),
              2)
        << line;
    EXPECT_GE(late, 1u);
    EXPECT_GT(of, late) << "the others were in time";
    EXPECT_FALSE(logLineStarting(logLines(), "Client Steady was late").has_value());

    // Another process reads the published counts while the server streams, until they show
    // two of the slow client's stalls.
    nlohmann::json view;
    const auto slowWoken = [&] {
        for (const auto& c : view["clients"])
            if (c["name"] == "Slowpoke") return c["counters"]["cyclesWoken"].get<uint64_t>();
        return uint64_t{0};
    };
    ASSERT_TRUE(waitFor(
        [&] {
            ChildProcess top({ZAVO_TOP_PROGRAM, "--once", "--json"});
            if (!top.wait(10000) || top.exitCode() != 0) return false;
            view = nlohmann::json::parse(top.output());
            return slowWoken() >= 11;
        },
        30000));
    EXPECT_GT(view["cycles"]["incompleteCycles"].get<uint64_t>(), 0u);
    EXPECT_GT(view["cycles"]["cycles"].get<uint64_t>(),
              view["cycles"]["incompleteCycles"].get<uint64_t>());
    for (const auto& c : view["clients"]) {
        const auto& n = c["counters"];
        EXPECT_GT(n["cyclesWoken"].get<uint64_t>(), 5u);
        if (c["name"] == "Slowpoke") {
            EXPECT_GT(n["repliesMissed"].get<uint64_t>(), 0u);
            EXPECT_GE(n["maxProcessMs"].get<double>(), 400.0);
        } else {
            EXPECT_EQ(n["repliesMissed"].get<uint64_t>(), 0u) << c;
            EXPECT_EQ(n["repliesLate"].get<uint64_t>(), 0u) << c;
        }
    }

    // The steady client's own counts are clean; the cycles it went out without the other
    // reach its callback as incomplete ones, never as its own.
    steady.send("counters");
    const std::string counts = steady.expect("counters").value_or("");
    unsigned long long woken = 0, ownLate = 1, ownMissed = 1, incomplete = 0;
    ASSERT_EQ(std::sscanf(counts.c_str(), "counters 0 %llu %llu %llu %llu", &woken, &ownLate,
                          &ownMissed, &incomplete),
              4)
        << counts;
    EXPECT_EQ(ownLate, 0u);
    EXPECT_EQ(ownMissed, 0u);
    EXPECT_GT(incomplete, 0u);
    ASSERT_TRUE(steady.expect("xrun 3", 10000).has_value());
    for (const std::string& said : steady.lines())
        EXPECT_TRUE(said.rfind("xrun 1", 0) != 0 && said.rfind("xrun 2", 0) != 0) << said;

    // Once it keeps time again, the log sums its spell up, once.
    slow.send("stall 0 0");
    ASSERT_TRUE(waitFor(
        [&] {
            return logLineStarting(logLines(), "Client Slowpoke is in time again: it was late for ")
                .has_value();
        },
        (kMissQuietSeconds + 5) * 1000));
    int startLines = 0;
    for (const std::string& l : logLines()) startLines += l.rfind("Client Slowpoke was late", 0) == 0;
    EXPECT_EQ(startLines, 1);
    for (ChildProcess* c : {&steady, &slow}) {
        c->closeInput();
        c->wait();
    }
}

TEST_F(Dropouts, TheProcessCallbackGetsEachCyclesTimeStamps) {
    // A wake slept through on a loaded machine, or cycles the simulator dropped, leave cycles
    // out: the next one's position is then whole buffers on, its time as many periods later.
    setSetting("bufferSize", "4096");
    startServer();
    ChildProcess& c = client("stamps", {"attach", "channels", "-", "0", "start", "sleep", "2000",
                                        "stamps", "detach"});
    const std::string stamps = c.expect("stamps").value_or("");
    unsigned long long cycles = 0, faults = 1;
    ASSERT_EQ(std::sscanf(stamps.c_str(), "stamps 0 %llu %llu", &cycles, &faults), 2) << stamps;
    EXPECT_GT(cycles, 10u);
    EXPECT_EQ(faults, 0u)
        << "each cycle's position whole buffers on, its time as many periods later";
    c.wait();
}

}  // namespace
}  // namespace zavo::test
