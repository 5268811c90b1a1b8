#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/instance_lock.h"
#include "platform/object_names.h"

namespace zavo {

InstanceLockResult acquireInstanceLock(std::string_view name) {
    const auto path = lockFilePath(name);
    if (!path) {
        return InstanceLockResult::Failed;
    }
    // O_NOFOLLOW: /dev/shm is world-writable, a planted link must not redirect the open.
    // O_CLOEXEC: programs this process starts must not keep the lock alive after it ends.
    const int fd = open(path->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return InstanceLockResult::Failed;
    }
    if (!isPrivateObject(fd)) {
        close(fd);
        return InstanceLockResult::Failed;
    }
    int result;
    do {
        result = flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        // Held until the process ends; the kernel releases it however that happens.
        return InstanceLockResult::Acquired;
    }
    const bool held = errno == EWOULDBLOCK;
    close(fd);
    return held ? InstanceLockResult::AlreadyHeld : InstanceLockResult::Failed;
}

}  // namespace zavo
