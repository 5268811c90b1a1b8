#pragma once
// System-wide single-instance guard: an exclusive flock on /dev/shm/zavo.<uid>.<name>,
// released by the kernel however the process ends.

#include <string>
#include <string_view>

namespace zavo {

enum class InstanceLockResult { Acquired, AlreadyHeld, Failed };

// Takes the lock and keeps it for the rest of the process's life. On Failed, `problem` (when
// given) says why, naming the lock file and, when it is the cause, its owner.
InstanceLockResult acquireInstanceLock(std::string_view name, std::string* problem = nullptr);

enum class InstanceState {
    Running,     // another process holds the lock
    NotRunning,  // nobody holds it, or there is no lock file yet
    Unusable,    // the lock file can't be used (another user's, a FIFO, ...): nobody can tell,
                 // and no instance could take it either
};

// Whether another process holds the lock now, without taking it for longer than the test.
// Never blocks, whatever lies under the name.
InstanceState probeInstanceLock(std::string_view name, std::string* problem = nullptr);
inline bool isInstanceLockHeld(std::string_view name) {
    return probeInstanceLock(name) == InstanceState::Running;
}

}  // namespace zavo
