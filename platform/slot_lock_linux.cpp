/*
 * Implements the slot locks with flock on files opened through openSharedObject. SlotLock keeps an
 * exclusive lock on its own descriptor until release or destruction. LockWatch tests another
 * open's lock by trying to take it for an instant. LockCloseWatch waits on inotify close events
 * and an eventfd, so a watcher tests its locks again only after some file was closed or it was
 * interrupted. Every lock attempt goes through lockNow and never blocks.
 */
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/object_names.h"
#include "platform/slot_lock.h"

namespace zavo {
namespace {

// Repeats only when a signal interrupted the call; on failure, errno tells EWOULDBLOCK (another
// open holds the lock) from real errors, and callers read it right after.
int lockNow(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result;
}

}  // namespace

std::string slotLockName(int32_t index) {
    return "slot" + std::to_string(index) + ".lock";
}

SlotLockResult SlotLock::acquire(int32_t index, int32_t waitMs) {
    release();
    const auto path = lockFilePath(slotLockName(index));
    if (!path) return SlotLockResult::Unusable;
    // O_CLOEXEC (added by openSharedObject): a program the client starts must not keep its
    // slot alive.
    const int fd = openSharedObject(*path, O_RDWR | O_CREAT);
    if (fd < 0) return SlotLockResult::Unusable;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    // Tries every 1 ms until waitMs has passed: with waitMs 0, the first EWOULDBLOCK gives
    // HeldElsewhere at once. Any other errno leaves the loop as Unusable.
    for (;;) {
        if (lockNow(fd, LOCK_EX) == 0) {
            fd_ = fd;
            return SlotLockResult::Acquired;
        }
        if (errno != EWOULDBLOCK) break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Seconds and nanoseconds are combined, so a negative nanosecond difference is fine: from
        // 1.9 s to 2.1 s it gives 1000 - 800 = 200 ms.
        const long waited =
            (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (waited >= waitMs) {
            ::close(fd);
            return SlotLockResult::HeldElsewhere;
        }
        const timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    ::close(fd);
    return SlotLockResult::Unusable;
}

void SlotLock::release() {
    if (fd_ < 0) return;
    // Closing the only descriptor releases the lock; the file stays for the slot's next
    // client (removing it could split one slot's lock between two files).
    ::close(fd_);
    fd_ = -1;
}

bool LockWatch::open(std::string_view name, std::string* problem) {
    close();
    if (problem != nullptr) problem->clear();
    const auto path = lockFilePath(name);
    if (!path) return false;
    std::string found;
    const int fd = openSharedObject(*path, O_RDONLY, &found);
    if (fd < 0) {
        // ENOENT means simply no file, so problem stays empty; other failures pass on what
        // openSharedObject found there.
        if (problem != nullptr && errno != ENOENT) *problem = found;
        return false;
    }
    fd_ = fd;
    return true;
}

void LockWatch::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

LockState LockWatch::state() const {
    if (fd_ < 0) return LockState::Unknown;
    // Free is found by taking the lock and dropping it at once; for that instant a client's
    // acquire gets EWOULDBLOCK, which its waitMs covers.
    if (lockNow(fd_, LOCK_EX) == 0) {
        lockNow(fd_, LOCK_UN);
        return LockState::Free;
    }
    return errno == EWOULDBLOCK ? LockState::Held : LockState::Unknown;
}

bool LockCloseWatch::open() {
    close();
    notifyFd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    interruptFd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // If either descriptor could not be made, both are closed, so isOpen never reports a half-open
    // watch.
    if (notifyFd_ >= 0 && interruptFd_ >= 0) return true;
    close();
    return false;
}

void LockCloseWatch::close() {
    for (int* fd : {&notifyFd_, &interruptFd_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

bool LockCloseWatch::add(std::string_view name) {
    if (notifyFd_ < 0) return false;
    const auto path = lockFilePath(name);
    if (!path) return false;
    // Only closes: opens and reads of the file say nothing about its lock.
    return ::inotify_add_watch(notifyFd_, path->c_str(),
                               IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DONT_FOLLOW) >= 0;
}

LockCloseWatch::Woke LockCloseWatch::wait(int32_t timeoutMs) {
    if (notifyFd_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 0 ? 20 : timeoutMs));
        return Woke::Failed;
    }
    pollfd watched[2] = {{interruptFd_, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
    const int ready = ::poll(watched, 2, timeoutMs < 0 ? -1 : timeoutMs);
    if (ready == 0) return Woke::TimedOut;
    // A signal that interrupts poll counts as an interrupt.
    if (ready < 0 && errno == EINTR) return Woke::Interrupted;
    if (ready < 0) {
        // Never a spinning caller: a failed wait takes its time (a short nap for no limit).
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs < 0 ? 20 : timeoutMs));
        return Woke::Failed;
    }
    // A ready descriptor without POLLIN leaves the result TimedOut.
    Woke woke = Woke::TimedOut;
    if ((watched[0].revents & POLLIN) != 0) {
        uint64_t count = 0;
        (void)!::read(interruptFd_, &count, sizeof count);
        woke = Woke::Interrupted;
    }
    if ((watched[1].revents & POLLIN) != 0) {
        // Every event is read, so that the next wait sleeps again.
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t got = ::read(notifyFd_, events, sizeof events);
            // The descriptor is non-blocking, so read fails with EAGAIN once the queue is empty,
            // which ends the drain.
            if (got <= 0) break;
            for (ssize_t at = 0; at < got;) {
                const auto* event = reinterpret_cast<const inotify_event*>(events + at);
                // Forgotten is never overwritten within one wait, because the watches must be
                // added again whatever else happened; Closed overwrites Interrupted.
                if ((event->mask & (IN_IGNORED | IN_Q_OVERFLOW)) != 0)
                    woke = Woke::Forgotten;
                else if (woke != Woke::Forgotten)
                    woke = Woke::Closed;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
    }
    return woke;
}

void LockCloseWatch::interrupt() {
    if (interruptFd_ < 0) return;
    const uint64_t one = 1;
    (void)!::write(interruptFd_, &one, sizeof one);
}

}  // namespace zavo
