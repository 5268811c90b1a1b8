/*
 * Tells whether another process holds an instance lock by trying the same exclusive flock without
 * waiting, and dropping it again at once when it was free.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/instance_lock.h"
#include "platform/object_names.h"

namespace zavo {

InstanceState probeInstanceLock(std::string_view name, std::string* problem) {
    const auto path = lockFilePath(name);
    if (!path) {
        if (problem != nullptr)
            *problem = "no lock file name can be formed for \"" + std::string(name) + "\"";
        return InstanceState::Unusable;
    }
    // Opening without O_CREAT: no lock file means no instance ever ran here.
    const int fd = openSharedObject(*path, O_RDONLY, problem);
    // A missing file means no instance; any other failure, such as a FIFO or another user's file
    // refused by openSharedObject, leaves it unknowable.
    if (fd < 0) return errno == ENOENT ? InstanceState::NotRunning : InstanceState::Unusable;
    InstanceState state = InstanceState::NotRunning;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
    } else if (errno == EWOULDBLOCK) {
        // Only EWOULDBLOCK means someone else holds the lock; any other flock error is Unusable.
        state = InstanceState::Running;
    } else {
        if (problem != nullptr) *problem = *path + ": " + std::strerror(errno);
        state = InstanceState::Unusable;
    }
    ::close(fd);
    return state;
}

}  // namespace zavo
