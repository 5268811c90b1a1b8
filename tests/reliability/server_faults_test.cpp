// The server's own end: clients notice a killed server and come back to its successor by
// themselves, and the successor needs no clean-up of what the killed one left behind.

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "platform/object_names.h"
#include "protocol/cycle_stats.h"
#include "tests/support/server_fixture.h"
#include "tests/support/test_namespace.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

int serverLinesEndingWith(const ChildProcess& server, const std::string& text) {
    int n = 0;
    for (const std::string& line : server.lines())
        n += line.size() >= text.size() &&
             line.compare(line.size() - text.size(), text.size(), text) == 0;
    return n;
}

class ServerFaults : public ServerFixture {
protected:
    ServerFaults() : ServerFixture(ServerRole::WhenStarted) {}
};

TEST_F(ServerFaults, ClientsReportAKilledServerAndReturnToTheNextOne) {
    setSetting("stats", statsPath());
    ChildProcess& first = serverProcess();
    ASSERT_GE(expectServerLine(first, "ready"), 0);
    auto [a, b] = startTwoPlaying();
    ASSERT_FALSE(HasFailure());

    const int64_t killed = monotonicMs();
    first.kill();
    for (ChildProcess* c : {&a, &b}) {
        ASSERT_EQ(expectLine(*c, "server"), "server 1");
        std::printf("loss reported %lld ms after the kill\n",
                    static_cast<long long>(monotonicMs() - killed));
    }
    // Without a server the client holds no slot.
    a.send("slot");
    EXPECT_EQ(expectLine(a, "slot"), "slot 0 -1");

    std::filesystem::remove(statsPath());
    ChildProcess& second = serverProcess();
    ASSERT_GE(expectServerLine(second, "ready"), 0);
    for (ChildProcess* c : {&a, &b}) EXPECT_EQ(expectLine(*c, "server", 15000), "server 2");
    // Both attached and started again by themselves, in whatever order.
    EXPECT_TRUE(waitFor([&] {
        second.readLine(50);
        return serverLinesEndingWith(second, "Client a attached.") == 1 &&
               serverLinesEndingWith(second, "Client b attached.") == 1 &&
               serverLinesEndingWith(second, "ZAVO Driver started.") == 1;
    }));
    EXPECT_TRUE(waitFor([&] { return statistic("running") == 1 && statistic("cycles") > 0; }));
    a.send("slot");
    const std::string slot = expectLine(a, "slot");
    EXPECT_TRUE(slot == "slot 0 0" || slot == "slot 0 1") << slot;

    a.closeInput();
    b.closeInput();
    EXPECT_TRUE(a.wait() && b.wait());
    EXPECT_GE(expectServerLine(second, "ZAVO driver closed."), 0);
    second.send("quit");
    EXPECT_TRUE(second.wait());
}

TEST_F(ServerFaults, ASuccessorServesSixteenClientsWithoutAnyCleanUp) {
    ChildProcess& first = serverProcess();
    ASSERT_GE(expectServerLine(first, "ready"), 0);
    std::vector<ChildProcess*> earlier;
    for (int i = 0; i < kMaxClients; ++i)
        earlier.push_back(
            &client("old" + std::to_string(i),
                    {"attach", "channels", "-", "0", "output", "0.03125", "start", "keep"}));
    for (ChildProcess* c : earlier) ASSERT_EQ(expectLine(*c, "start", 20000), "start 0");
    // Everything dies at once: region with sixteen slots in use, events, locks.
    first.kill();
    for (ChildProcess* c : earlier) c->kill();
    EXPECT_GE(sharedObjectFiles().size(), 1u + 1u + 2u + 4u * kMaxClients + kMaxClients);

    captureOutputs();
    ChildProcess& second = serverProcess();
    ASSERT_GE(expectServerLine(second, "ready"), 0);
    std::vector<ChildProcess*> later;
    for (int i = 0; i < kMaxClients; ++i)
        later.push_back(&client("new" + std::to_string(i), {"attach", "channels", "-", "0",
                                                            "output", "0.03125", "start", "keep"}));
    std::set<std::string> slots;
    for (ChildProcess* c : later) {
        const std::string attached = expectLine(*c, "attach", 20000);
        EXPECT_EQ(attached.rfind("attach 0 ", 0), 0u) << attached;
        slots.insert(attached);
        EXPECT_EQ(expectLine(*c, "start", 20000), "start 0");
    }
    EXPECT_EQ(slots.size(), static_cast<size_t>(kMaxClients));
    std::this_thread::sleep_for(400ms);
    for (ChildProcess* c : later) c->closeInput();
    for (ChildProcess* c : later) EXPECT_TRUE(c->wait());
    EXPECT_GE(expectServerLine(second, "ZAVO driver closed."), 0);
    second.send("quit");
    EXPECT_TRUE(second.wait());

    // All sixteen were heard together.
    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    size_t all = 0;
    for (size_t f = 0; f < frames.size(); f += 2) all += frames[f] == 0.5f;
    EXPECT_GT(all, 48000u * 2 / 10);
}

// Another process of the user cuts the statistics object short, or puts another under its
// name, again and again while a client plays and zavo-info reads it: the server, the client's
// library and zavo-info read and write it through their descriptors, and none of them faults.
TEST_F(ServerFaults, ATruncatedOrReplacedStatisticsObjectHarmsNobody) {
    ChildProcess& server = serverProcess();
    ASSERT_GE(expectServerLine(server, "ready"), 0);
    ChildProcess& a = client("a", {"attach", "channels", "-", "0", "xruns", "start", "keep"});
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    const std::string path = shmFilePath(*sharedMemoryObjectName(kCycleStatsName));
    const auto until = std::chrono::steady_clock::now() + 2s;
    for (int round = 0; std::chrono::steady_clock::now() < until; ++round) {
        switch (round % 3) {
            case 0:
                ASSERT_EQ(::truncate(path.c_str(), 0), 0);
                break;
            case 1:
                ASSERT_EQ(::truncate(path.c_str(), 100), 0);
                break;
            default:
                ::unlink(path.c_str());
                ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
                break;
        }
        if (round % 10 == 0) {
            ChildProcess info({ZAVO_INFO_PROGRAM, "--json"});
            ASSERT_TRUE(info.wait());
            EXPECT_EQ(info.exitCode(), 0) << info.errorOutput();
        }
        ASSERT_TRUE(server.running()) << "the server ended in round " << round;
        ASSERT_TRUE(a.running()) << "the client ended in round " << round;
        a.send("counters");
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(server.running());
    // Still serving: the client's commands are answered.
    a.send("stop");
    EXPECT_EQ(expectLine(a, "stop"), "stop 0");
    a.closeInput();
    EXPECT_TRUE(a.wait());
    EXPECT_EQ(a.termSignal(), 0);
    server.send("quit");
    EXPECT_TRUE(server.wait());
    EXPECT_EQ(server.exitCode(), 0);
}

}  // namespace
}  // namespace zavo::test
