#pragma once
// System-wide single-instance guard: an exclusive flock on /dev/shm/zavo.<uid>.<name>,
// released by the kernel however the process ends.

#include <string_view>

namespace zavo {

enum class InstanceLockResult { Acquired, AlreadyHeld, Failed };

// Takes the lock and keeps it for the rest of the process's life.
InstanceLockResult acquireInstanceLock(std::string_view name);

// Whether another process holds the lock now, without taking it for longer than the test.
bool isInstanceLockHeld(std::string_view name);

}  // namespace zavo
