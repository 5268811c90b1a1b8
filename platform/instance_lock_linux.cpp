#include <fcntl.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/instance_lock.h"
#include "platform/object_names.h"

namespace zavo {

InstanceLockResult acquireInstanceLock(std::string_view name, std::string* problem) {
    const auto path = lockFilePath(name);
    if (!path) {
        if (problem != nullptr)
            *problem = "no lock file name can be formed for \"" + std::string(name) + "\"";
        return InstanceLockResult::Failed;
    }
    // O_CLOEXEC (added by openSharedObject): programs this process starts must not keep the
    // lock alive after it ends.
    const int fd = openSharedObject(*path, O_RDWR | O_CREAT, problem);
    if (fd < 0) {
        return InstanceLockResult::Failed;
    }
    // A client that tests whether a server runs holds the lock for an instant: a starting
    // server that met such a test would end for nothing, so it tries for a moment.
    int result;
    for (int waited = 0;; ++waited) {
        result = flock(fd, LOCK_EX | LOCK_NB);
        if (result == 0 || (errno != EINTR && (errno != EWOULDBLOCK || waited >= 20))) break;
        if (errno == EWOULDBLOCK) {
            const timespec pause{0, 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    if (result == 0) {
        // Held until the process ends; the kernel releases it however that happens.
        return InstanceLockResult::Acquired;
    }
    const int error = errno;
    close(fd);
    if (error == EWOULDBLOCK) return InstanceLockResult::AlreadyHeld;
    if (problem != nullptr) *problem = *path + ": " + std::strerror(error);
    return InstanceLockResult::Failed;
}

}  // namespace zavo
