// zavo-info reads what the running server publishes.

#include <nlohmann/json.hpp>

#include <map>
#include <regex>
#include <sstream>

#include "protocol/client_name.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_namespace.h"

namespace zavo::test {
namespace {

using ZavoInfo = ServerFixture;

struct InfoRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

InfoRun runInfo(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {ZAVO_INFO_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    ChildProcess info(argv);
    InfoRun run;
    info.wait();
    run.exitCode = info.exitCode();
    run.out = info.output();
    run.err = info.errorOutput();
    return run;
}

TEST_F(ZavoInfo, ShowsTheDriverItsChannelsAndTheClients) {
    setSetting("inputSampleType.1", "17");
    startServer();
    ChildProcess& c = client("Stage Left", {"attach", "channels", "0", "1", "start", "wait",
                                            "detach"});
    ASSERT_EQ(c.expect("start").value_or(""), "start 0");

    const std::string text = runInfo({}).out;
    for (const char* expected : {"Driver:          ZAVO Simulator (running)",
                                 "Sample rate:     48000 Hz", "Buffer size:     256 frames",
                                 "int24 packed", "float32", "Stage Left", "started"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;

    const std::string json = runInfo({"--json"}).out;
    for (const char* expected : {"\"driver\":\"ZAVO Simulator\"", "\"state\":\"running\"",
                                 "\"sampleType\":17", "\"name\":\"Stage Left\",\"started\":true"})
        EXPECT_NE(json.find(expected), std::string::npos) << expected << "\n" << json;
    c.send("go");
    c.wait();
}

// A server whose driver is closed says so and names the driver a client's attach loads,
// instead of a rate and a buffer size of zero.
TEST_F(ZavoInfo, AClosedDriverIsNamedWithoutZeros) {
    startServer();
    const std::string text = runInfo({}).out;
    EXPECT_NE(text.find("Driver:          closed until a client attaches, then it loads ZAVO "
                        "Simulator"),
              std::string::npos)
        << text;
    for (const char* absent : {"0 Hz", "0 frames", "Latencies", "Output collected"})
        EXPECT_EQ(text.find(absent), std::string::npos) << absent << "\n" << text;
    ChildProcess top({ZAVO_TOP_PROGRAM, "--once"});
    ASSERT_TRUE(top.wait(10000));
    EXPECT_EQ(top.output().rfind("ZAVO Simulator (closed until a client attaches)\n", 0), 0u)
        << top.output();
}

// A client that stops answering while started (here stopped by SIGSTOP: its process lives
// and holds its slot) is shown as such, not just as started with a count that rises.
TEST_F(ZavoInfo, AFrozenClientIsShownAsNotAnswering) {
    startServer();
    ChildProcess& frozen = client("Frozen", {"attach", "channels", "-", "0", "start", "wait"});
    ASSERT_EQ(frozen.expect("start").value_or(""), "start 0");
    ChildProcess& steady = client("Steady", {"attach", "channels", "-", "1", "start", "wait"});
    ASSERT_EQ(steady.expect("start").value_or(""), "start 0");
    const auto stateOf = [](const nlohmann::json& view, const std::string& name) {
        for (const auto& c : view["clients"])
            if (c["name"] == name) return c.value("answering", true);
        return true;
    };
    ChildProcess before({ZAVO_TOP_PROGRAM, "--once", "--json"});
    ASSERT_TRUE(before.wait(10000));
    EXPECT_TRUE(stateOf(nlohmann::json::parse(before.output()), "Frozen")) << before.output();

    frozen.kill(SIGSTOP);
    nlohmann::json view;
    ASSERT_TRUE(waitFor(
        [&] {
            ChildProcess top({ZAVO_TOP_PROGRAM, "--once", "--json"});
            if (!top.wait(10000) || top.exitCode() != 0) return false;
            view = nlohmann::json::parse(top.output());
            return !stateOf(view, "Frozen");
        },
        20000))
        << view;
    // The other client answers (a busy machine may make it miss a cycle now and then).
    EXPECT_TRUE(waitFor([&] {
        ChildProcess top({ZAVO_TOP_PROGRAM, "--once", "--json"});
        return top.wait(10000) && top.exitCode() == 0 &&
               stateOf(nlohmann::json::parse(top.output()), "Steady");
    }));
    ChildProcess top({ZAVO_TOP_PROGRAM, "--once"});
    ASSERT_TRUE(top.wait(10000));
    EXPECT_NE(top.output().find("Frozen                   started, not answering"),
              std::string::npos)
        << top.output();
    const std::string text = runInfo({}).out;
    EXPECT_NE(text.find("started, not answering"), std::string::npos) << text;

    frozen.kill(SIGCONT);
    frozen.send("go");
    steady.send("go");
}

// Whatever a client writes into its name, the JSON stays valid UTF-8: pairs become their
// character and a lone surrogate the replacement character.
TEST_F(ZavoInfo, JsonIsValidForEveryClientName) {
    startServer();
    ChildProcess& keys = client("\xF0\x9F\x8E\xB9 Keys", {"attach", "wait", "detach"});
    ChildProcess& odd = client("odd", {"attach", "wait", "detach"});
    ASSERT_EQ(keys.expect("attach").value_or("").rfind("attach 0 ", 0), 0u);
    ASSERT_EQ(odd.expect("attach").value_or("").rfind("attach 0 ", 0), 0u);
    // The second client's name, rewritten as a careless client might: a high surrogate
    // without its partner, then a low one alone.
    int oddSlot = -1;
    for (int s = 0; s < kMaxClients; ++s)
        if (sharedLoad(region().slots[s].inUse) != 0 && slotClientName(region().slots[s]) == u"odd")
            oddSlot = s;
    ASSERT_GE(oddSlot, 0);
    const char16_t written[] = {u'o', 0xD83C, u'd', 0xDFB9, 0};
    for (size_t i = 0; i < std::size(written); ++i)
        sharedStore(region().slots[oddSlot].clientName[i], written[i], std::memory_order_relaxed);

    const InfoRun run = runInfo({"--json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    nlohmann::json parsed;
    ASSERT_NO_THROW(parsed = nlohmann::json::parse(run.out)) << run.out;
    std::vector<std::string> names;
    for (const auto& c : parsed["clients"]) names.push_back(c["name"].get<std::string>());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"o\xEF\xBF\xBD" "d\xEF\xBF\xBD",
                                               "\xF0\x9F\x8E\xB9 Keys"}));
    keys.send("go");
    odd.send("go");
}

// Two clients that busy-loop a known share of each period: both tools and the client library
// show each one's processing time as that share or more, name the one that came nearest to
// its limit, and show the server's own share, in both ways of collecting output. (A
// reply that a busy machine delays past the next cycle's start may be timed from that
// cycle's wake, so a mean may fall a little below the share: the bounds allow a fifth.)
class LoadShown : public ServerFixture, public ::testing::WithParamInterface<const char*> {};

TEST_P(LoadShown, EachClientsShareOfThePeriodAndTheServersOwn) {
    setSetting("bufferSize", "1024");  // 21.3 ms: the shares stand out of a busy machine's noise
    setSetting("outputReady", GetParam());
    startServer();
    const std::vector<std::string> tail = {"start", "sleep", "2000", "load", "wait"};
    std::vector<std::string> heavySteps = {"attach", "spin", "50", "channels", "-", "0"};
    std::vector<std::string> lightSteps = {"attach", "spin", "10", "channels", "-", "1"};
    heavySteps.insert(heavySteps.end(), tail.begin(), tail.end());
    lightSteps.insert(lightSteps.end(), tail.begin(), tail.end());
    ChildProcess& heavy = client("Heavy", heavySteps);
    ChildProcess& light = client("Light", lightSteps);
    ASSERT_EQ(heavy.expect("start").value_or(""), "start 0");
    ASSERT_EQ(light.expect("start").value_or(""), "start 0");

    // The library's view, from the client itself after two seconds of work: "load 0 <mean>
    // <max> <server mean> <cycle mean> 0 <cycle mean of zavo_client_cycle_load>". The cycle
    // waits for the heavy client's reply, so it takes that share too.
    const std::string said = heavy.expect("load", 20000).value_or("");
    std::istringstream fields(said);
    std::string word;
    int status = -1, cycleStatus = -1;
    double mean = 0, max = 0, serverMean = 0, cycleMean = 0, cycleLoad = 0;
    fields >> word >> status >> mean >> max >> serverMean >> cycleMean >> cycleStatus >> cycleLoad;
    ASSERT_EQ(status, 0) << said;
    ASSERT_EQ(cycleStatus, 0) << said;
    EXPECT_GE(cycleLoad, 0.4) << said;
    EXPECT_LT(cycleLoad, 3.0) << said;
    EXPECT_GE(mean, 0.4) << said;
    EXPECT_LT(mean, 3.0) << said;
    EXPECT_GE(max, mean) << said;
    EXPECT_GT(serverMean, 0.0) << said;
    EXPECT_LT(serverMean, 3.0) << said;
    EXPECT_GE(cycleMean, 0.4) << said;
    ASSERT_TRUE(light.expect("load", 20000).has_value());

    const InfoRun info = runInfo({"--json"});
    ASSERT_EQ(info.exitCode, 0) << info.err;
    const nlohmann::json view = nlohmann::json::parse(info.out);
    std::map<std::string, nlohmann::json> counters;
    for (const auto& c : view["clients"]) counters[c["name"].get<std::string>()] = c["counters"];
    ASSERT_EQ(counters.size(), 2u) << info.out;
    for (const auto& [name, share] : {std::pair<std::string, double>{"Heavy", 0.4}, {"Light", 0.08}}) {
        const nlohmann::json& n = counters[name];
        EXPECT_GE(n["load"].get<double>(), share) << name << " " << n;
        EXPECT_LT(n["load"].get<double>(), 3.0) << name << " " << n;
        EXPECT_GE(n["maxLoad"].get<double>(), n["load"].get<double>()) << name << " " << n;
        EXPECT_GT(n["lastLoad"].get<double>(), 0.0) << name << " " << n;
    }
    // The server's own work is wall time too: a loaded machine that keeps its threads off the
    // processor lengthens it, so only its place is checked, not its size against a client's.
    const nlohmann::json& cycles = view["cycles"];
    EXPECT_GT(cycles["serverLoad"].get<double>(), 0.0) << cycles;
    EXPECT_LT(cycles["serverLoad"].get<double>(), 3.0) << cycles;
    EXPECT_GE(cycles["maxServerLoad"].get<double>(), cycles["serverLoad"].get<double>()) << cycles;

    // zavo-top names the client with the highest MAX% of its table (which one that is depends
    // on the machine's hiccups: a late reply counts its whole wait).
    ChildProcess top({ZAVO_TOP_PROGRAM, "--once"});
    ASSERT_TRUE(top.wait(10000));
    const std::string text = top.output();
    EXPECT_NE(text.find("server's own work"), std::string::npos) << text;
    const std::regex busiestLine("busiest client: (\\S+) \\(slot \\d+\\), (\\d+) % of the period at most");
    const std::regex row("\\n +\\d+  (\\S+) +started(?:, not answering)? +[\\d.]+ +[\\d.]+ +[\\d.]+ +[\\d.]+ +([\\d.]+) ");
    std::smatch busiest;
    ASSERT_TRUE(std::regex_search(text, busiest, busiestLine)) << text;
    std::map<std::string, double> maxShown;
    double highestMax = -1;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), row); it != std::sregex_iterator(); ++it) {
        maxShown[(*it)[1]] = std::stod((*it)[2]);
        highestMax = std::max(highestMax, std::stod((*it)[2]));
    }
    ASSERT_EQ(maxShown.size(), 2u) << text;
    ASSERT_EQ(maxShown.count(busiest[1].str()), 1u) << text;
    EXPECT_NEAR(maxShown[busiest[1].str()], highestMax, 0.051) << text;  // the table's rounding
    EXPECT_NEAR(std::stod(busiest[2]), highestMax, 0.51) << text;
    EXPECT_NE(runInfo({}).out.find("Server's own:"), std::string::npos);
    heavy.send("go");
    light.send("go");
}

INSTANTIATE_TEST_SUITE_P(ZavoInfo, LoadShown, ::testing::Values("0", "1"),
                         [](const auto& info) {
                             return std::string(info.param[0] == '1' ? "ReplyThread" : "BufferSwitch");
                         });

// --watch shows the state again and again, also while no server runs, until interrupted.
class ZavoInfoWatch : public ServerFixture {
protected:
    ZavoInfoWatch() : ServerFixture(ServerRole::WhenStarted) {}
};

TEST_F(ZavoInfoWatch, RefreshesWithAndWithoutAServerUntilInterrupted) {
    ChildProcess watch({ZAVO_INFO_PROGRAM, "--watch", "--json", "--interval", "0.1"});
    ASSERT_TRUE(waitFor([&] {
        watch.readLine(50);
        const std::string& err = watch.errorOutput();
        const std::string said = "no ZAVO server is running";
        const size_t first = err.find(said);
        return first != std::string::npos && err.find(said, first + 1) != std::string::npos;
    }));
    EXPECT_TRUE(watch.running());

    // A server without clients has its driver closed.
    startServer();
    for (int i = 0; i < 3; ++i) {
        const auto line = watch.readLine(10000);
        ASSERT_TRUE(line.has_value());
        const auto shown = nlohmann::json::parse(*line);
        EXPECT_EQ(shown["state"], "closed");
        EXPECT_TRUE(shown["clients"].empty());
    }
    watch.kill(SIGINT);
    watch.wait();
    EXPECT_EQ(watch.termSignal(), SIGINT);
}

TEST(ZavoInfoCommandLine, ExitCodesAreZeroOneAndTwo) {
    ScopedNamespace ns;
    struct Case {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {{"--version"}, 0, "zavo-info 0."},
        {{"--help"}, 0, "--watch"},
        {{}, 1, "no ZAVO server is running"},
        {{"--bogus"}, 2, "--bogus"},
        {{"--watch", "--interval", "0"}, 2, "between 0.1 and 3600 s"},
    };
    for (const Case& c : cases) {
        const InfoRun run = runInfo(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments);
        EXPECT_NE((run.out + run.err).find(c.says), std::string::npos) << run.out << run.err;
    }
}

}  // namespace
}  // namespace zavo::test
