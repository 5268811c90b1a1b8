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
    // O_NOFOLLOW: /dev/shm is world-writable, a planted link must not redirect the open.
    // O_CLOEXEC: a program the client starts must not keep its slot alive.
    const int fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return SlotLockResult::Unusable;
    if (!isPrivateObject(fd)) {
        ::close(fd);
        return SlotLockResult::Unusable;
    }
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

bool LockWatch::open(std::string_view name) {
    close();
    const auto path = lockFilePath(name);
    if (!path) return false;
    const int fd = ::open(path->c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    if (!isPrivateObject(fd)) {
        ::close(fd);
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
