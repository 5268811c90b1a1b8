// Another user of the machine can neither open this user's region, events and locks, nor
// put objects of its own under their names to read what a client plays.

#include <sys/stat.h>

#include "platform/instance_lock.h"
#include "platform/object_names.h"
#include "platform/slot_lock.h"
#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

constexpr uid_t kOtherUser = 65534;  // "nobody" on Debian
constexpr gid_t kOtherGroup = 65534;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ForeignUser : public ServerFixture {
protected:
    ForeignUser() : ServerFixture(ServerRole::WhenStarted) {}
    void SetUp() override {
        ServerFixture::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    }

    std::vector<std::string> asOtherUser(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {ZAVO_FOREIGN_USER, std::to_string(kOtherUser),
                                         std::to_string(kOtherGroup)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess other(argv, ChildOptions::conversation());
        while (other.readLine(10000)) {
        }
        other.wait();
        return other.lines();
    }
};

TEST_F(ForeignUser, CanOpenNeitherTheRegionNorAnyEventNorALock) {
    startServer();
    ChildProcess& a =
        client("a", {"attach", "channels", "0", "0", "output", "0.25", "start", "keep"});
    ASSERT_EQ(expectLine(a, "start"), "start 0");

    const std::vector<std::string> files = sharedObjectFiles();
    for (const char* tail : {".ZAVOSharedMemory", ".event.ZAVOC2SRequest",
                             ".event.ZAVOS2CProcessReply", ".event.ZAVOS2C0ProcessRequest",
                             ".event.ZAVOC02SReply", ".slot0.lock", ".Zavo_Server_Instance"})
        EXPECT_EQ(std::count_if(files.begin(), files.end(),
                                [&](const std::string& f) { return endsWith(f, tail); }),
                  1)
            << tail;
    for (const std::string& file : files) {
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
        EXPECT_EQ(st.st_uid, ::getuid()) << file;
        EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
    }

    std::vector<std::string> arguments = {"open"};
    arguments.insert(arguments.end(), files.begin(), files.end());
    const std::vector<std::string> answers = asOtherUser(arguments);
    ASSERT_EQ(answers.size(), files.size());
    for (size_t i = 0; i < files.size(); ++i) EXPECT_EQ(answers[i], "denied " + files[i]);
}

struct Squat {
    const char* title;
    std::vector<std::string> names;  // "section:X" or "event:X"
    const char* serverLine;
    const char* clientError;
};

class SquattedNames : public ForeignUser, public ::testing::WithParamInterface<Squat> {};

TEST_P(SquattedNames, AreRefusedAndNothingIsWrittenIntoThem) {
    const Squat& squat = GetParam();
    std::vector<std::string> arguments = {"squat"};
    std::vector<std::string> paths;
    for (const std::string& name : squat.names) {
        const bool section = name.rfind("section:", 0) == 0;
        const std::string bare = name.substr(name.find(':') + 1);
        const auto object = section ? sharedMemoryObjectName(bare) : eventObjectName(bare);
        ASSERT_TRUE(object);
        paths.push_back("/dev/shm" + *object);
        arguments.push_back(paths.back());
        arguments.push_back(section ? std::to_string(kSharedRegionSize) : "4096");
    }
    for (const std::string& answer : asOtherUser(arguments))
        ASSERT_EQ(answer.rfind("squatted ", 0), 0u) << answer;

    startServer();
    EXPECT_EQ(logCount(squat.serverLine), 1);
    // The refusal goes on to name the object and its owner, on the server's side and the
    // client's.
    const std::string owner = "*** ERROR: " + paths.front() + " is a regular file of user 65534";
    EXPECT_EQ(logCountStartingWith(owner), 1) << ::testing::PrintToString(logLines());
    ChildProcess& c = client("c", {"attach", "channels", "0", "0", "output", "0.25", "start"});
    const std::string answer = expectLine(c, "attach", 20000);
    EXPECT_NE(answer.rfind("attach 0", 0), 0u) << answer;
    EXPECT_NE(answer.find(std::string(squat.clientError) + ": " + paths.front() +
                          " is a regular file of user 65534"),
              std::string::npos)
        << answer;
    c.wait();

    // The squatter's objects are as it left them: not a page of them was ever written.
    for (const std::string& path : paths) {
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
        EXPECT_EQ(st.st_uid, kOtherUser) << path;
        EXPECT_EQ(st.st_blocks, 0) << path;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Names, SquattedNames,
    ::testing::Values(Squat{"Region",
                            {"section:ZAVOSharedMemory"},
                            "*** ERROR: ZAVO Server could not aquire shared memory!",
                            "the shared region of the ZAVO server cannot be opened"},
                      Squat{"Events",
                            {"event:ZAVOC2SRequest", "event:ZAVOS2C0ProcessRequest"},
                            "*** ERROR: ZAVO Server could not create its event \"ZAVOC2SRequest\"!",
                            "the ZAVO server's events cannot be opened"}),
    [](const auto& info) { return std::string(info.param.title); });

// Another user's object under the region's name while no server runs: no server could serve
// there, so a client says whose object is in the way instead of that no server runs, and the
// server says it too before it gives up.
TEST_F(ForeignUser, ASquattedRegionIsNamedWhenNoServerRuns) {
    const std::string path = "/dev/shm" + *sharedMemoryObjectName(kSharedRegionName);
    ASSERT_EQ(asOtherUser({"squat", path, std::to_string(kSharedRegionSize)}),
              std::vector<std::string>{"squatted " + path});
    const auto lines = runClient("c", {"attach"});
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("attach -6 the ZAVO server's shared region cannot be used: " + path +
                                 " is a regular file of user 65534",
                             0),
              0u)
        << lines[0];

    ChildProcess& server = serverProcess();
    EXPECT_GE(expectServerLine(server, "*** ERROR: ZAVO Server could not aquire shared memory!"),
              0);
    EXPECT_GE(expectServerLine(server, "*** ERROR: " + path + " is a regular file of user 65534"),
              0);
    server.closeInput();
    EXPECT_TRUE(server.wait());
}

// A FIFO of another user at a slot's lock file. Opening it for reading would block until
// someone opens it for writing: the request loop must neither hang there nor use it, and
// says so; that slot's client is kept by its keep-alive, the others' locks still work.
TEST_F(ForeignUser, AFifoAtASlotLockNeitherHangsTheServerNorHidesDeadClients) {
    const std::string fifo = *lockFilePath(slotLockName(0));
    ASSERT_EQ(asOtherUser({"fifo", fifo}), std::vector<std::string>{"squatted " + fifo});

    startServer();
    ChildProcess& a = client("a", {"attach", "keep"});
    ASSERT_EQ(expectLine(a, "attach"), "attach 0 0");
    ASSERT_TRUE(waitForLog("Client a attached."));
    bool named = false;
    for (const std::string& line : logLines())
        named = named || (line.rfind("*** ERROR: slot 0's lock file is not usable: " + fifo +
                                         " is a FIFO of user 65534",
                                     0) == 0);
    EXPECT_TRUE(named) << ::testing::PrintToString(logLines());

    ChildProcess& b = client("b", {"attach", "keep"});
    ASSERT_EQ(expectLine(b, "attach"), "attach 0 1");
    b.kill();
    EXPECT_TRUE(waitForLog("!!!LOST CONNECTION TO b"));
    EXPECT_EQ(logCount("!!!LOST CONNECTION TO a"), 0);
}

// Another user's object at the single-instance lock: nobody can tell whether a server runs.
// The client library says so, naming the file and its owner, and starts no server (each
// started one would zero the region under the clients of the one before).
TEST_F(ForeignUser, AnotherUsersInstanceLockIsReportedAndNoServerIsStarted) {
    const std::string path = *lockFilePath(kInstanceLockName);
    for (const char* kind : {"squat", "fifo"}) {
        SCOPED_TRACE(kind);
        std::vector<std::string> arguments = {kind, path};
        if (kind == std::string("squat")) arguments.push_back("0");
        ASSERT_EQ(asOtherUser(arguments), std::vector<std::string>{"squatted " + path});
        ::setenv("ZAVO_SERVER_PROGRAM", ZAVO_RELIABILITY_SERVER, 1);
        for (int attempt = 0; attempt < 3; ++attempt) {
            ChildProcess c({ZAVO_TEST_CLIENT, "--name", "c", "attach"},
                           ChildOptions::conversation());
            const std::string answer = expectLine(c, "attach", 20000);
            EXPECT_EQ(answer.rfind("attach -6 the ZAVO server's single-instance lock cannot be "
                                   "used: " + path + " is a ",
                                   0),
                      0u)
                << answer;
            EXPECT_NE(answer.find("of user 65534"), std::string::npos) << answer;
            c.wait();
        }
        ::unsetenv("ZAVO_SERVER_PROGRAM");
        EXPECT_EQ(sharedObjectFiles(), std::vector<std::string>{path}) << "a server was started";
        ::unlink(path.c_str());
    }
}

}  // namespace
}  // namespace zavo::test
