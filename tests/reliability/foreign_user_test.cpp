// Another user of the machine can neither open this user's region, events and locks, nor
// put objects of its own under their names to read what a client plays.

#include <sys/stat.h>

#include "platform/object_names.h"
#include "reliability_fixture.h"

namespace zavo::test {
namespace {

constexpr uid_t kOtherUser = 65534;  // "nobody" on Debian
constexpr gid_t kOtherGroup = 65534;

bool endsWith(const std::string& text, const std::string& tail) {
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

class ForeignUser : public ReliabilityFixture {
protected:
    void SetUp() override {
        ReliabilityFixture::SetUp();
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    }

    std::vector<std::string> asOtherUser(const std::vector<std::string>& arguments) {
        std::vector<std::string> argv = {ZAVO_FOREIGN_USER, std::to_string(kOtherUser),
                                         std::to_string(kOtherGroup)};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        ChildProcess other(argv);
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
    ChildProcess& c = client("c", {"attach", "channels", "0", "0", "output", "0.25", "start"});
    const std::string answer = expectLine(c, "attach", 20000);
    EXPECT_NE(answer.rfind("attach 0", 0), 0u) << answer;
    EXPECT_NE(answer.find(squat.clientError), std::string::npos) << answer;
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

}  // namespace
}  // namespace zavo::test
