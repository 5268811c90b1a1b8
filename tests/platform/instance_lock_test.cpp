#include "platform/instance_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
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

}  // namespace
}  // namespace zavo
