#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace zavo
