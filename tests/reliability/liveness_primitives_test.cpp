// The two marks that tell a process's end to others: a slot's lock, watched by descriptor so
// that removing its file changes nothing (and whose file's closes wake the watcher), and a
// region's serving mark.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/object_names.h"
#include "platform/shared_memory.h"
#include "platform/slot_lock.h"
#include "tests/support/server_fixture.h"

namespace zavo::test {
namespace {

class LivenessMarks : public ServerFixture {
protected:
    LivenessMarks() : ServerFixture(ServerRole::WhenStarted) {}
};

// A process that holds slot `index`'s lock until it is killed.
pid_t holdSlotLock(int32_t index) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        SlotLock lock;
        const char answer = lock.acquire(index, 100) == SlotLockResult::Acquired ? '1' : '0';
        (void)!::write(ready[1], &answer, 1);
        for (;;) ::pause();
    }
    char answer = 0;
    (void)!::read(ready[0], &answer, 1);
    ::close(ready[0]);
    ::close(ready[1]);
    return answer == '1' ? child : -1;
}

TEST_F(LivenessMarks, ASlotLockIsWatchedThroughItsOwnFileEvenWhenTheNameIsGone) {
    const pid_t holder = holdSlotLock(3);
    ASSERT_GT(holder, 0);
    LockWatch watch;
    ASSERT_TRUE(watch.open(slotLockName(3)));
    EXPECT_EQ(watch.state(), LockState::Held);
    SlotLock mine;
    EXPECT_EQ(mine.acquire(3, 50), SlotLockResult::HeldElsewhere);

    // Removed from /dev/shm: the watch still follows the holder's file.
    ASSERT_EQ(::unlink(lockFilePath(slotLockName(3))->c_str()), 0);
    EXPECT_EQ(watch.state(), LockState::Held);
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    EXPECT_EQ(watch.state(), LockState::Free);
    // Watching took nothing away: the slot is anyone's now.
    EXPECT_EQ(mine.acquire(3, 50), SlotLockResult::Acquired);
}

// The watcher sleeps until a lock file is closed: the end of the holder's process wakes it,
// as does an interrupt; nothing else does.
TEST_F(LivenessMarks, TheEndOfALockHolderWakesTheCloseWatch) {
    const pid_t holder = holdSlotLock(6);
    ASSERT_GT(holder, 0);
    LockCloseWatch closes;
    ASSERT_TRUE(closes.open());
    EXPECT_FALSE(closes.add(slotLockName(7)));  // no file yet
    ASSERT_TRUE(closes.add(slotLockName(6)));
    EXPECT_EQ(closes.wait(0), LockCloseWatch::Woke::TimedOut);

    ::kill(holder, SIGKILL);
    EXPECT_EQ(closes.wait(10000), LockCloseWatch::Woke::Closed);
    ::waitpid(holder, nullptr, 0);
    LockWatch watch;
    ASSERT_TRUE(watch.open(slotLockName(6)));
    EXPECT_EQ(watch.state(), LockState::Free);
    watch.close();  // a close of its own, reported too
    EXPECT_EQ(closes.wait(10000), LockCloseWatch::Woke::Closed);

    closes.interrupt();
    EXPECT_EQ(closes.wait(10000), LockCloseWatch::Woke::Interrupted);
    EXPECT_EQ(closes.wait(0), LockCloseWatch::Woke::TimedOut);
}

TEST_F(LivenessMarks, ALockFileOfOtherRightsIsNotUsed) {
    const std::string path = *lockFilePath(slotLockName(4));
    ::close(::open(path.c_str(), O_CREAT | O_WRONLY, 0600));
    ::chmod(path.c_str(), 0640);
    SlotLock lock;
    EXPECT_EQ(lock.acquire(4, 50), SlotLockResult::Unusable);
    LockWatch watch;
    EXPECT_FALSE(watch.open(slotLockName(4)));
    EXPECT_FALSE(watch.open(slotLockName(5)));  // none at all
}

TEST_F(LivenessMarks, TheServingMarkGoesWithItsHolder) {
    SharedMemory serving;
    ASSERT_NE(serving.map("Marked", 4096), nullptr);
    SharedMemory other;
    ASSERT_NE(other.map("Marked", 4096), nullptr);
    EXPECT_FALSE(other.isServed());
    EXPECT_FALSE(isSharedMemoryServed("Marked"));

    ASSERT_TRUE(serving.markServed());
    EXPECT_TRUE(other.isServed());
    EXPECT_TRUE(isSharedMemoryServed("Marked"));
    EXPECT_FALSE(isSharedMemoryServed("Unknown"));
    EXPECT_EQ(other.objectId(), sectionObjectId("Marked"));

    serving.unmap();
    EXPECT_FALSE(other.isServed());
    EXPECT_FALSE(isSharedMemoryServed("Marked"));
}

}  // namespace
}  // namespace zavo::test
