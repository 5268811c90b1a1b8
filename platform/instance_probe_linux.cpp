#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/instance_lock.h"
#include "platform/object_names.h"

namespace zavo {

bool isInstanceLockHeld(std::string_view name) {
    const auto path = lockFilePath(name);
    if (!path) return false;
    // Opening without O_CREAT: no lock file means no instance ever ran here.
    const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool held = false;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        ::flock(fd, LOCK_UN);
    else
        held = errno == EWOULDBLOCK;
    ::close(fd);
    return held;
}

}  // namespace zavo
