/*
 * Turns section and event names into the device and inode of their files under /dev/shm, so
 * callers can tell whether a name still refers to the object they hold.
 */
#include <sys/stat.h>

#include <string>

#include "platform/object_identity.h"
#include "platform/object_names.h"

namespace zavo {
namespace {

// glibc keeps POSIX shared memory as files under /dev/shm.
std::optional<ObjectId> identityOfObject(const std::optional<std::string>& objectName) {
    if (!objectName) return std::nullopt;
    struct stat st {};
    // lstat, not stat: a link placed under the name yields the link's own identity, never its
    // target's.
    if (::lstat((kSharedDirectory + *objectName).c_str(), &st) != 0) return std::nullopt;
    return ObjectId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

}  // namespace

std::optional<ObjectId> sectionObjectId(std::string_view name) {
    return identityOfObject(sharedMemoryObjectName(name));
}

std::optional<ObjectId> eventObjectId(std::string_view name) {
    return identityOfObject(eventObjectName(name));
}

}  // namespace zavo
