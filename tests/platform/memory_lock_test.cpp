#include "platform/memory_lock.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform_fixture.h"
#include "tests/support/process_status.h"
#include "tests/support/sanitizer_build.h"

namespace zavo {
namespace {

using MemoryLockTest = PlatformTest;

// Ranges that overlap, repeat, sit inside one another or straddle a page border are locked
// page by page, each page once; all of it is resident while locked; unlock gives it all back.
TEST_F(MemoryLockTest, LocksEachPageOnceAndUnlocksWhatItLocked) {
    if (test::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's mlock locks nothing";
    if (!probeMemoryLock().works) GTEST_SKIP() << "this process may not lock memory";
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t pages = 32;
    void* mapped = mmap(nullptr, pages * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                        -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    char* base = static_cast<char*>(mapped);
    const int64_t before = test::processStatusKiB("VmLck:");

    MemoryLock lock;
    lock.add(base, 3 * page);                  // pages 0-2
    lock.add(base + page + 10, 100);           // inside page 1: nothing new
    lock.add(base + 2 * page, 3 * page);       // pages 2-4: two new
    lock.add(base + 10 * page + 5, page);      // straddles pages 10 and 11
    lock.add(base + 20 * page, 2 * page);      // pages 20-21
    lock.add(base + 19 * page, 4 * page);      // pages 19-22 around them: two new
    lock.add(nullptr, page);                   // nothing
    lock.add(base + 30 * page, 0);             // nothing
    const MemoryLockReport report = lock.lock();
    EXPECT_EQ(report.wantedBytes, 11 * page);
    EXPECT_EQ(report.lockedBytes, 11 * page);
    EXPECT_EQ(report.error, 0);
    EXPECT_TRUE(report.complete());
    EXPECT_EQ(test::processStatusKiB("VmLck:") - before, static_cast<int64_t>(11 * page / 1024));

    std::vector<unsigned char> resident(pages);
    ASSERT_EQ(mincore(base, pages * page, resident.data()), 0);
    for (size_t p : {0, 1, 2, 3, 4, 10, 11, 19, 20, 21, 22})
        EXPECT_TRUE(resident[p] & 1) << "page " << p << " is not in memory";

    lock.unlock();
    EXPECT_EQ(test::processStatusKiB("VmLck:"), before);
    EXPECT_EQ(lock.report().wantedBytes, 0u);
    munmap(mapped, pages * page);
}

// Without CAP_IPC_LOCK the limit bounds what is locked: the ranges are taken in order until
// the next would pass it, and the report says how far it got and why it stopped.
TEST_F(MemoryLockTest, StopsAtTheLimitAndSaysSo) {
    if (test::kSanitizedBuild) GTEST_SKIP() << "the sanitizer's mlock locks nothing";
    struct Case {
        int limitKiB;
        std::string expected;
    };
    const Case cases[] = {
        {64, "works 1 unlimited 0 limit 65536 wanted 131072 locked 65536 error " +
                 std::to_string(ENOMEM)},
        {256, "works 1 unlimited 0 limit 262144 wanted 131072 locked 131072 error 0"},
        {0, "works 0 unlimited 0 limit 0 wanted 131072 locked 0 error " + std::to_string(EPERM)},
    };
    for (const Case& c : cases) {
        auto peer = startPeer({"memlock", std::to_string(c.limitKiB), "8"});
        ASSERT_TRUE(peer);
        ASSERT_TRUE(peer->wait(kChildTimeoutMs));
        if (peer->exitCode() == 2) GTEST_SKIP() << "capabilities can't be changed here";
        EXPECT_EQ(peer->output(), c.expected + "\n") << c.limitKiB;
    }
}

}  // namespace
}  // namespace zavo
