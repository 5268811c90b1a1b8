#pragma once
// Per-user names of the system's POSIX objects, and the ownership check every open makes.
//
//   section "X"  -> shm object  /zavo.<uid>.X
//   event "X"    -> shm object  /zavo.<uid>.event.X
//   lock "X"     -> file        /dev/shm/zavo.<uid>.X
//
// When the environment variable ZAVO_NAMESPACE is set to a non-empty word, it is inserted
// after the uid (/zavo.<uid>.<ns>.X), so that test runs and a user's own server never meet.

#include <cstdint>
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

// The directory that holds every object above (glibc keeps POSIX shared memory there).
inline constexpr char kSharedDirectory[] = "/dev/shm";

// The user id in every object name and in every owner check: the real one. Names and checks
// must agree, or a process whose ids differ would accept objects under names not its own.
uint32_t objectUserId();

// True when the open descriptor belongs to this user and grants nothing to group or others.
bool isPrivateObject(int fd);

// Opens `path`, a name in a directory that every user can write to. Anyone may have put
// something there first, so the open neither blocks (a FIFO would hold it for good) nor
// follows a link: O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC are added to `flags`, and O_CREAT
// creates with mode 0600. The object must then be a regular file of this user that grants
// nothing to group or others. On failure: -1, errno set (EACCES for an object that fails the
// check), and `problem` (when given) says what was found, naming the path and its owner.
int openSharedObject(const std::string& path, int flags, std::string* problem = nullptr);

// What lies at `path` when it is something openSharedObject refuses (another user's object,
// a link, a FIFO, ...), named with its owner; empty when nothing is there or it is usable.
// Opens nothing.
std::string unusableObjectProblem(const std::string& path);
// The same for the object behind an event name and a section name.
std::string unusableEventProblem(std::string_view name);
std::string unusableSectionProblem(std::string_view name);

}  // namespace zavo
