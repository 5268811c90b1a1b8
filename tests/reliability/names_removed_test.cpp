// Names removed from /dev/shm while the server streams (as a session's clean-up at logout
// may do): attached clients play on, the server says so once, and a new client is told why
// it cannot attach instead of hanging.

#include <sys/mman.h>

#include "platform/object_names.h"
#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

using namespace std::chrono_literals;

struct RemovedName {
    const char* title;
    const char* name;
    bool isEvent;
};

class NamesRemoved : public ServerFixture,
                     public ::testing::WithParamInterface<RemovedName> {
protected:
    NamesRemoved() : ServerFixture(ServerRole::WhenStarted) {}
};

TEST_P(NamesRemoved, AttachedClientsPlayOnAndANewClientIsToldWhy) {
    const RemovedName& removed = GetParam();
    captureOutputs();
    startServer();
    ChildProcess& a = client(
        "a", {"attach", "channels", "-", "0", "output", "0.25", "start", "wait", "stop", "detach"});
    ChildProcess& b = client(
        "b", {"attach", "channels", "-", "1", "output", "0.5", "start", "wait", "stop", "detach"});
    ASSERT_EQ(expectLine(a, "start"), "start 0");
    ASSERT_EQ(expectLine(b, "start"), "start 0");

    const auto object =
        removed.isEvent ? eventObjectName(removed.name) : sharedMemoryObjectName(removed.name);
    ASSERT_TRUE(object);
    ASSERT_EQ(::shm_unlink(object->c_str()), 0);
    const std::string line = std::string("*** ERROR: \"") + removed.name +
                             "\" was removed while in use: attached clients keep playing, new "
                             "clients are refused until the server is restarted.";
    ASSERT_TRUE(waitForLog(line));

    const auto asked = monotonicMs();
    ChildProcess& late = client("late", {"attach"});
    const std::string answer = expectLine(late, "attach", 20000);
    EXPECT_NE(answer.rfind("attach 0", 0), 0u) << answer;
    EXPECT_NE(answer.find("removed"), std::string::npos) << answer;
    std::printf("the new client was answered after %lld ms: %s\n",
                static_cast<long long>(monotonicMs() - asked), answer.c_str());

    // Later checks find the same loss and say nothing more.
    std::this_thread::sleep_for(std::chrono::milliseconds(kNameCheckMs + 500));
    EXPECT_EQ(logCount(line), 1);
    EXPECT_EQ(logCountStartingWith("!!!LOST CONNECTION TO"), 0);

    a.send("go");
    b.send("go");
    ASSERT_TRUE(a.wait() && b.wait());
    ASSERT_TRUE(waitForLog("ZAVO driver closed."));
    // Both were heard to the end: the last cycles before their stop hold both outputs.
    int channels = 0;
    const std::vector<float> frames = readCapture(channels);
    ASSERT_EQ(channels, 2);
    size_t both = 0;
    const size_t tail = std::min<size_t>(frames.size(), 2 * 48000);  // the last second
    for (size_t f = frames.size() - tail; f + 1 < frames.size(); f += 2)
        both += frames[f] == 0.25f && frames[f + 1] == 0.5f;
    EXPECT_GT(both, 48000u / 2);
}

INSTANTIATE_TEST_SUITE_P(
    Names, NamesRemoved,
    ::testing::Values(RemovedName{"Region", kSharedRegionName, false},
                      RemovedName{"RequestEvent", kRequestEventName, true},
                      RemovedName{"ProcessReplyEvent", kProcessReplyEventName, true},
                      RemovedName{"SlotEvent", "ZAVOS2C0ProcessRequest", true}),
    [](const auto& info) { return std::string(info.param.title); });

}  // namespace
}  // namespace zavo::test
