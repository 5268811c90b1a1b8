#include "platform/object_names.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "platform_fixture.h"

namespace zavo {
namespace {

using ObjectNamesTest = PlatformTest;

const std::string uid = std::to_string(getuid());

TEST_F(ObjectNamesTest, NamesArePerUserAndCarryTheNamespace) {
    setenv("ZAVO_NAMESPACE", "ns1", 1);
    EXPECT_EQ(sharedMemoryObjectName("ZAVOSharedMemory"), "/zavo." + uid + ".ns1.ZAVOSharedMemory");
    EXPECT_EQ(eventObjectName("ZAVOS2C3Request"), "/zavo." + uid + ".ns1.event.ZAVOS2C3Request");
    EXPECT_EQ(lockFilePath("Zavo_Server_Instance"),
              "/dev/shm/zavo." + uid + ".ns1.Zavo_Server_Instance");

    // Read on every call: a change takes effect at once.
    unsetenv("ZAVO_NAMESPACE");
    EXPECT_EQ(sharedMemoryObjectName("ZAVOSharedMemory"), "/zavo." + uid + ".ZAVOSharedMemory");
    EXPECT_EQ(eventObjectName("ZAVOC2SRequest"), "/zavo." + uid + ".event.ZAVOC2SRequest");
    EXPECT_EQ(lockFilePath("Zavo_Server_Instance"),
              "/dev/shm/zavo." + uid + ".Zavo_Server_Instance");

    setenv("ZAVO_NAMESPACE", "", 1);
    EXPECT_EQ(sharedMemoryObjectName("X"), "/zavo." + uid + ".X");
}

TEST_F(ObjectNamesTest, RefusesSlashNulAndOverlongNames) {
    for (const std::string_view bad :
         {std::string_view("a/b"), std::string_view("/abs"), std::string_view("a\0b", 3)}) {
        EXPECT_FALSE(sharedMemoryObjectName(bad)) << bad;
        EXPECT_FALSE(eventObjectName(bad)) << bad;
        EXPECT_FALSE(lockFilePath(bad)) << bad;
    }
    setenv("ZAVO_NAMESPACE", "bad/ns", 1);
    EXPECT_FALSE(sharedMemoryObjectName("X"));
    EXPECT_FALSE(lockFilePath("X"));
}

TEST_F(ObjectNamesTest, LongestNameFitsOnePathComponent) {
    const std::size_t prefix = ("zavo." + uid + "." + namespace_.name() + ".").size();
    const std::string longest(NAME_MAX - prefix, 'x');
    const std::string tooLong(NAME_MAX - prefix + 1, 'x');
    EXPECT_TRUE(sharedMemoryObjectName(longest));
    EXPECT_FALSE(sharedMemoryObjectName(tooLong));
    EXPECT_TRUE(lockFilePath(longest));
    EXPECT_FALSE(lockFilePath(tooLong));
    const std::string longestEvent(NAME_MAX - prefix - 6, 'x');
    EXPECT_TRUE(eventObjectName(longestEvent));
    EXPECT_FALSE(eventObjectName(longestEvent + "x"));

    // The longest name really opens.
    const int fd = shm_open(sharedMemoryObjectName(longest)->c_str(), O_RDWR | O_CREAT, 0600);
    EXPECT_GE(fd, 0);
    if (fd >= 0) {
        close(fd);
    }
}

TEST_F(ObjectNamesTest, PrivateMeansOwnUserAndNoGroupOrOtherBits) {
    const auto name = sharedMemoryObjectName("Check");
    ASSERT_TRUE(name);
    const int fd = shm_open(name->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    struct Case {
        mode_t mode;
        bool isPrivate;
    };
    for (const Case& c : {Case{0600, true}, Case{0400, true}, Case{0700, true}, Case{0640, false},
                          Case{0604, false}, Case{0660, false}, Case{0601, false}}) {
        ASSERT_EQ(fchmod(fd, c.mode), 0);
        EXPECT_EQ(isPrivateObject(fd), c.isPrivate) << std::oct << c.mode;
    }
    ASSERT_EQ(fchmod(fd, 0600), 0);
    if (geteuid() == 0) {
        // Another user's object, pre-created under our name.
        ASSERT_EQ(fchown(fd, 1, static_cast<gid_t>(-1)), 0);
        EXPECT_FALSE(isPrivateObject(fd));
    }
    close(fd);
    EXPECT_FALSE(isPrivateObject(-1));
}

}  // namespace
}  // namespace zavo
