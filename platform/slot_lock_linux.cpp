#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/object_names.h"
#include "platform/slot_lock.h"

namespace zavo {
namespace {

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
    for (;;) {
        if (lockNow(fd, LOCK_EX) == 0) {
            fd_ = fd;
            return SlotLockResult::Acquired;
        }
        if (errno != EWOULDBLOCK) break;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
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
    if (lockNow(fd_, LOCK_EX) == 0) {
        lockNow(fd_, LOCK_UN);
        return LockState::Free;
    }
    return errno == EWOULDBLOCK ? LockState::Held : LockState::Unknown;
}

bool LockCloseWatch::open(int32_t slots) {
    close();
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return false;
    if (::inotify_add_watch(fd_, kSharedDirectory, IN_CLOSE_WRITE) < 0) {
        close();
        return false;
    }
    slots_ = slots;
    return true;
}

void LockCloseWatch::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

uint32_t LockCloseWatch::takeClosed() {
    if (fd_ < 0) return 0;
    // The names are formed anew each time: the object namespace may change (tests).
    std::string names[32];
    for (int32_t i = 0; i < slots_ && i < 32; ++i) {
        const auto path = lockFilePath(slotLockName(i));
        if (path) names[i] = path->substr(path->rfind('/') + 1);
    }
    uint32_t closed = 0;
    alignas(inotify_event) char buffer[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd_, buffer, sizeof buffer);
        if (got <= 0) break;
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->len == 0) continue;
            for (int32_t i = 0; i < slots_ && i < 32; ++i)
                if (!names[i].empty() && names[i] == event->name) closed |= 1u << i;
        }
    }
    return closed;
}

}  // namespace zavo
