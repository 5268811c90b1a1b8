#pragma once
// Per-user names of the system's POSIX objects, and the ownership check every open makes.
//
//   section "X"  -> shm object  /zavo.<uid>.X
//   event "X"    -> shm object  /zavo.<uid>.event.X
//   lock "X"     -> file        /dev/shm/zavo.<uid>.X
//
// When the environment variable ZAVO_NAMESPACE is set to a non-empty word, it is inserted
// after the uid (/zavo.<uid>.<ns>.X), so that test runs and a user's own server never meet.

#include <optional>
#include <string>
#include <string_view>

namespace zavo {

// shm_open name of a section, or nothing when the result would be too long or `name` holds
// a '/' or a NUL.
std::optional<std::string> sharedMemoryObjectName(std::string_view name);
std::optional<std::string> eventObjectName(std::string_view name);
// Absolute path of a lock file.
std::optional<std::string> lockFilePath(std::string_view name);

// True when the open descriptor belongs to this user and grants nothing to group or others.
bool isPrivateObject(int fd);

}  // namespace zavo
