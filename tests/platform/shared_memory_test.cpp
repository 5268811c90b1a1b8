/*
 * Checks SharedMemory, a named shared-memory mapping, by looking at its own mapped bytes, at stat
 * of the object's file, and at a peer process started from the fixture. The first successful map
 * fixes the base, and created() tells whether that call made the object. Later maps return the
 * same base until unmap, and the object outlives unmap. The creator's size decides: a smaller
 * request gets the whole object, a larger one is refused, and size 0 only opens an object that
 * already exists. Objects with group or other permission bits, a foreign owner, or no size after a
 * wait are refused.
 */
#include "platform/shared_memory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "platform/object_names.h"
#include "platform_fixture.h"

namespace zavo {
namespace {

using SharedMemoryTest = PlatformTest;

// Turns a test name into the path of its object file, using the same name mapping the library
// uses. It dereferences that result, so only names that mapping accepts may be passed.
std::string filePath(const std::string& name) {
    return test::shmFilePath(*sharedMemoryObjectName(name));
}

// A failed stat is reported as a test failure but still returns the zero-filled struct, so later
// comparisons see 0 rather than indeterminate values.
struct stat statOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat(filePath(name).c_str(), &st), 0) << name;
    return st;
}

TEST_F(SharedMemoryTest, CreatesPrivateObjectOfTheAskedSizeAndKeepsTheFirstBase) {
    SharedMemory memory;
    EXPECT_EQ(memory.base(), nullptr);
    // 3 * 4096 + 10 = 12298 bytes is not a page multiple. The stat below shows the object keeps
    // exactly that size, and byte 12297 is its last writable byte.
    auto* base = static_cast<unsigned char*>(memory.map("Region", 3 * 4096 + 10));
    ASSERT_NE(base, nullptr);
    EXPECT_TRUE(memory.created());
    EXPECT_EQ(memory.base(), base);
    base[3 * 4096 + 9] = 42;
    const struct stat st = statOf("Region");
    EXPECT_EQ(st.st_size, 3 * 4096 + 10);
    // Owner read and write only, with no group or other bits.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Name and size of later calls are not looked at.
    EXPECT_EQ(memory.map("Other", 100), base);
    // A bad name and size 0 would be refused on a fresh object. They pass here only because a base
    // already exists.
    EXPECT_EQ(memory.map("bad/name", 0), base);
    EXPECT_FALSE(std::filesystem::exists(filePath("Other")));

    memory.unmap();
    EXPECT_EQ(memory.base(), nullptr);
    // A second unmap with nothing mapped is allowed.
    memory.unmap();
    // Never unlinked: mapping again opens the same object.
    base = static_cast<unsigned char*>(memory.map("Region", 100));
    ASSERT_NE(base, nullptr);
    // created() is false because the object from the first map still exists. Byte 12297 lies
    // beyond the 100 bytes asked for, yet it is readable, because the whole existing object is
    // mapped.
    EXPECT_FALSE(memory.created());
    EXPECT_EQ(base[3 * 4096 + 9], 42);
}

TEST_F(SharedMemoryTest, AnotherProcessSeesTheSameBytes) {
    SharedMemory memory;
    auto* base = static_cast<unsigned char*>(memory.map("Region", 65536));
    ASSERT_NE(base, nullptr);
    base[40000] = 77;
    // Going by its uses, the peer takes a name, a size, an offset to report, and an optional value
    // to write there. It prints whether it opened or created the object, then the byte it read.
    auto peer = startPeer({"map", "Region", "65536", "40000", "99"});
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->readLine(kChildTimeoutMs), "opened");
    EXPECT_EQ(peer->readLine(kChildTimeoutMs), "byte 77");
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));
    EXPECT_EQ(peer->exitCode(), 0);
    EXPECT_EQ(base[40000], 99);
}

TEST_F(SharedMemoryTest, TheCreatorsSizeWinsAndSmallerSectionsAreRefused) {
    // The peer creates an 8192-byte object, writes 5 into its last byte and exits, leaving the
    // object behind for this process.
    auto creator = startPeer({"map", "Region", "8192", "8191", "5"});
    ASSERT_TRUE(creator);
    EXPECT_EQ(creator->readLine(kChildTimeoutMs), "created");
    ASSERT_TRUE(creator->wait(kChildTimeoutMs));

    // Asking for less maps the whole object.
    SharedMemory smaller;
    auto* base = static_cast<unsigned char*>(smaller.map("Region", 100));
    ASSERT_NE(base, nullptr);
    EXPECT_FALSE(smaller.created());
    EXPECT_EQ(base[8191], 5);
    EXPECT_EQ(statOf("Region").st_size, 8192);

    // Asking for more is refused, and a later call tries again.
    SharedMemory larger;
    // 8193 is one byte more than the existing object. The request is refused without growing the
    // object, and base stays null, so the same SharedMemory may call map again.
    EXPECT_EQ(larger.map("Region", 8193), nullptr);
    EXPECT_EQ(larger.base(), nullptr);
    EXPECT_EQ(statOf("Region").st_size, 8192);
    // A peer asking for 65536 is refused as well, and it exits with 1.
    EXPECT_EQ(runPeer({"map", "Region", "65536"}), 1);
    EXPECT_NE(larger.map("Region", 8192), nullptr);
}

TEST_F(SharedMemoryTest, BadRequestsGiveNothingAndCreateNothing) {
    SharedMemory memory;
    // Size 0 with nothing existing is refused, and no empty object may be left behind.
    EXPECT_EQ(memory.map("Zero", 0), nullptr);
    EXPECT_FALSE(std::filesystem::exists(filePath("Zero")));
    // A 300-character name is refused, and so is a name containing a slash. Nothing is mapped
    // afterwards.
    EXPECT_EQ(memory.map(std::string(300, 'x'), 4096), nullptr);
    EXPECT_EQ(memory.map("a/b", 4096), nullptr);
    EXPECT_EQ(memory.base(), nullptr);
    memory.zero();  // nothing mapped: nothing to do

    // Size 0 opens what exists.
    SharedMemory creator;
    ASSERT_NE(creator.map("Zero", 4096), nullptr);
    // Now that creator made the object, size 0 opens it at the size it already has.
    void* opened = memory.map("Zero", 0);
    EXPECT_NE(opened, nullptr);
    EXPECT_EQ(opened, memory.base());
    EXPECT_FALSE(memory.created());
}

TEST_F(SharedMemoryTest, ObjectsThatOthersCouldReachAreRefused) {
    SharedMemory creator;
    ASSERT_NE(creator.map("Region", 4096), nullptr);
    // Each mode adds a group or other bit to 0600. Both this process and a separate peer must
    // refuse the object.
    for (const mode_t mode : {mode_t{0640}, mode_t{0604}, mode_t{0660}}) {
        ASSERT_EQ(chmod(filePath("Region").c_str(), mode), 0);
        SharedMemory opener;
        EXPECT_EQ(opener.map("Region", 4096), nullptr) << std::oct << mode;
        EXPECT_EQ(runPeer({"map", "Region", "4096"}), 1);
    }
    // Only root can change the owner. The mode is put back to 0600 first, so the foreign owner
    // alone causes the refusal.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(filePath("Region").c_str(), 0600), 0);
        ASSERT_EQ(chown(filePath("Region").c_str(), 1, static_cast<gid_t>(-1)), 0);
        SharedMemory opener;
        EXPECT_EQ(opener.map("Region", 4096), nullptr);
    }
}

TEST_F(SharedMemoryTest, OpenerWaitsForAConcurrentCreatorsSize) {
    const auto name = sharedMemoryObjectName("Late");
    // O_EXCL creates the object here but leaves it at size 0, as a creator would between shm_open
    // and ftruncate.
    const int fd = shm_open(name->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The object gets its size 20 ms later, while map is already waiting for a non-zero size.
    std::thread creator([fd] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(ftruncate(fd, 16384), 0);
    });
    SharedMemory memory;
    void* base = memory.map("Late", 4096);
    creator.join();
    close(fd);
    // map saw the 16384-byte size within its wait, and it opened the object rather than creating
    // one.
    EXPECT_NE(base, nullptr);
    EXPECT_FALSE(memory.created());

    // A creator that never sizes it: refused after the wait.
    const auto stuck = sharedMemoryObjectName("Stuck");
    // This object is never sized, so map waits and then returns null.
    const int stuckFd = shm_open(stuck->c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(stuckFd, 0);
    close(stuckFd);
    SharedMemory refused;
    EXPECT_EQ(refused.map("Stuck", 4096), nullptr);
}

TEST_F(SharedMemoryTest, ZeroClearsTheSectionForEveryProcess) {
    // A little over 3 MiB. Most pages lie far from the start, so the block count after zero() can
    // show their storage was released.
    constexpr uint32_t kSize = 3 * 1024 * 1024 + 100;
    SharedMemory memory;
    auto* base = static_cast<unsigned char*>(memory.map("Region", kSize));
    ASSERT_NE(base, nullptr);
    std::memset(base, 0xA5, kSize);
    // The peer reads byte 2000000, which must hold the fill written here: 0xA5, printed as 165.
    auto peer = startPeer({"map", "Region", std::to_string(kSize), "2000000"});
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->readLine(kChildTimeoutMs), "opened");
    EXPECT_EQ(peer->readLine(kChildTimeoutMs), "byte 165");
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));

    memory.zero();
    // Offsets at both ends, on either side of the first page boundary, and in the middle.
    for (const uint32_t offset : {0u, 1u, 4095u, 4096u, 2000000u, kSize - 1}) {
        EXPECT_EQ(base[offset], 0) << offset;
    }
    // Zeroing keeps the size; only the storage behind it shrinks.
    EXPECT_EQ(statOf("Region").st_size, kSize);
    // The pages were given back rather than written (tmpfs punches holes).
    EXPECT_LT(statOf("Region").st_blocks * 512, kSize / 4);
    // A fresh peer mapping after zero() reads the last byte as 0, so the clearing is seen by other
    // processes too.
    peer = startPeer({"map", "Region", std::to_string(kSize), std::to_string(kSize - 1)});
    ASSERT_TRUE(peer);
    EXPECT_EQ(peer->readLine(kChildTimeoutMs), "opened");
    EXPECT_EQ(peer->readLine(kChildTimeoutMs), "byte 0");
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));
    // Still usable after zeroing.
    base[10] = 3;
    EXPECT_EQ(base[10], 3);
}

}  // namespace
}  // namespace zavo
