#include "platform/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "platform/object_names.h"
#include "platform_fixture.h"

namespace zavo {
namespace {

using InstanceLockTest = PlatformTest;

TEST_F(InstanceLockTest, OneHolderAtATimeUntilItsProcessDies) {
    auto first = startPeer({"lock", "Zavo_Server_Instance"});
    ASSERT_TRUE(first);
    ASSERT_EQ(first->readLine(kChildTimeoutMs), "acquired");

    auto second = startPeer({"lock", "Zavo_Server_Instance"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->readLine(kChildTimeoutMs), "held");
    ASSERT_TRUE(second->wait(kChildTimeoutMs));
    EXPECT_EQ(second->exitCode(), 1);

    const auto path = lockFilePath("Zavo_Server_Instance");
    struct stat st {};
    ASSERT_EQ(stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // However the holder ends, the kernel frees the lock.
    first->kill(SIGKILL);
    ASSERT_TRUE(first->wait(kChildTimeoutMs));
    EXPECT_EQ(first->termSignal(), SIGKILL);
    auto third = startPeer({"lock", "Zavo_Server_Instance"});
    ASSERT_TRUE(third);
    EXPECT_EQ(third->readLine(kChildTimeoutMs), "acquired");
}

TEST_F(InstanceLockTest, HeldInThisProcessRefusesEveryoneElseAndIsNotInherited) {
    ASSERT_EQ(acquireInstanceLock("Mine"), InstanceLockResult::Acquired);
    EXPECT_EQ(acquireInstanceLock("Mine"), InstanceLockResult::AlreadyHeld);
    EXPECT_EQ(runPeer({"lock", "Mine"}), 1);

    // The descriptor that holds it closes on exec.
    const auto path = lockFilePath("Mine");
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error).string() == *path) {
            found = true;
            const int fd = std::stoi(entry.path().filename().string());
            EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
        }
    }
    EXPECT_TRUE(found);
}

TEST_F(InstanceLockTest, UnsafeOrImpossibleLockFilesFail) {
    EXPECT_EQ(acquireInstanceLock(std::string(300, 'x')), InstanceLockResult::Failed);
    EXPECT_EQ(acquireInstanceLock("a/b"), InstanceLockResult::Failed);

    const auto exposed = lockFilePath("Exposed");
    const int fd = open(exposed->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fchmod(fd, 0644), 0);
    close(fd);
    EXPECT_EQ(acquireInstanceLock("Exposed"), InstanceLockResult::Failed);

    // A link planted under the name must not be followed.
    const auto planted = lockFilePath("Planted");
    const std::string target = directory_.path() + "/target";
    ASSERT_EQ(symlink(target.c_str(), planted->c_str()), 0);
    EXPECT_EQ(acquireInstanceLock("Planted"), InstanceLockResult::Failed);
    EXPECT_FALSE(std::filesystem::exists(target));
}

// Anyone can put something under the name first. Whatever it is, neither taking the lock nor
// testing it blocks (a FIFO would hold an open for good), and both say what they found.
TEST_F(InstanceLockTest, WhateverLiesUnderTheNameNeitherBlocksNorPassesAndIsNamed) {
    struct Case {
        const char* name;
        const char* found;
        std::function<int(const char*)> make;
    };
    const std::vector<Case> cases = {
        {"Fifo", "is a FIFO of user", [](const char* p) { return mkfifo(p, 0600); }},
        {"Open", "is a regular file of user",
         [](const char* p) {
             const int fd = open(p, O_RDWR | O_CREAT | O_EXCL, 0600);
             return fd < 0 ? -1 : fchmod(fd, 0644) + close(fd);
         }},
        {"Directory", "is a directory of user", [](const char* p) { return mkdir(p, 0700); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = lockFilePath(c.name);
        ASSERT_EQ(c.make(path->c_str()), 0);
        for (const char* command : {"lock", "probe"}) {
            auto peer = startPeer({command, c.name});
            ASSERT_TRUE(peer);
            const std::string line = peer->readLine(kChildTimeoutMs).value_or("(nothing)");
            const std::string expected = command == std::string("lock") ? "failed " : "unusable ";
            EXPECT_EQ(line.rfind(expected + *path + " " + c.found, 0), 0u) << line;
            EXPECT_TRUE(peer->wait(kChildTimeoutMs));
        }
        std::filesystem::remove(*path);
    }
}

// Names carry the real user id, so the owner check must use it too: a process whose
// effective id differs may not take an object of that id for one of its own.
TEST_F(InstanceLockTest, TheOwnerCheckUsesTheUserIdOfTheName) {
    if (geteuid() != 0) GTEST_SKIP() << "changing the real user id needs root";
    auto peer = startPeer({"--real-uid=65534", "lock", "Ids"});
    ASSERT_TRUE(peer);
    const std::string line = peer->readLine(kChildTimeoutMs).value_or("(nothing)");
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));
    // The peer made the file under its real id's name, as its effective id (root).
    std::string path = *lockFilePath("Ids");
    path.replace(path.find(".0."), 3, ".65534.");
    std::filesystem::remove(path);
    EXPECT_EQ(line.rfind("failed " + path + " is a regular file of user 0", 0), 0u) << line;
    EXPECT_NE(line.find("not a regular file of user 65534"), std::string::npos) << line;
}

}  // namespace
}  // namespace zavo
