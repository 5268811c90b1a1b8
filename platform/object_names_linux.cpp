/*
 * Builds per-user names for shared memory objects, events and lock files, and checks that such an
 * object is a regular file of the current user that group and others cannot use. componentName
 * makes the common "zavo.<uid>.[ns.]name" component. sharedMemoryObjectName puts a slash before
 * it, eventObjectName first prefixes "event.", and lockFilePath places it under kSharedDirectory.
 * openSharedObject and the unusable*Problem functions apply isPrivate and explain any refusal
 * through describe.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/object_names.h"

namespace zavo {
namespace {

const char* typeName(mode_t mode) {
    switch (mode & S_IFMT) {
        case S_IFREG: return "a regular file";
        case S_IFIFO: return "a FIFO";
        case S_IFDIR: return "a directory";
        case S_IFSOCK: return "a socket";
        case S_IFCHR: return "a character device";
        case S_IFBLK: return "a block device";
        case S_IFLNK: return "a symbolic link";
        default: return "an object of unknown type";
    }
}

std::string userName(uid_t uid) {
    std::string text = "user " + std::to_string(uid);
    // With a fixed buffer, a failed lookup (too small, no entry) leaves only "user <uid>", never
    // an error.
    std::vector<char> buffer(4096);
    passwd entry {};
    passwd* found = nullptr;
    if (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        text += " (";
        text += found->pw_name;
        text += ')';
    }
    return text;
}

bool isPrivate(const struct stat& st) {
    // All group and other bits must be clear: mode 0600 or 0400 passes, while 0640 or 0604 fails.
    return S_ISREG(st.st_mode) && st.st_uid == objectUserId() && (st.st_mode & 077) == 0;
}

std::string describe(const std::string& path, const struct stat& st) {
    char mode[16];
    // Four octal digits including setuid, setgid and sticky bits, e.g. "0600" or "4755".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return path + " is " + typeName(st.st_mode) + " of " + userName(st.st_uid) + " with mode " +
           mode + ", not a regular file of " + userName(objectUserId()) +
           " that only its owner may use";
}

// A slash would add a directory level, and an embedded NUL would cut the name short as a C string.
bool isPlainWord(std::string_view text) {
    return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// "zavo.<uid>." or "zavo.<uid>.<ns>." followed by `name`: one path component, so it must fit
// NAME_MAX. The namespace is read on every call because tests switch it per test.
std::optional<std::string> componentName(std::string_view name) {
    if (!isPlainWord(name)) {
        return std::nullopt;
    }
    std::string component = "zavo." + std::to_string(objectUserId()) + ".";
    const char* ns = std::getenv("ZAVO_NAMESPACE");
    if (ns != nullptr && *ns != '\0') {
        if (!isPlainWord(ns)) {
            return std::nullopt;
        }
        component += ns;
        component += '.';
    }
    component += name;
    // For example, uid 1000, no namespace and name "x" give "zavo.1000.x", 11 characters.
    if (component.size() > NAME_MAX) {
        return std::nullopt;
    }
    return component;
}

}  // namespace

std::optional<std::string> sharedMemoryObjectName(std::string_view name) {
    auto component = componentName(name);
    if (!component) {
        return std::nullopt;
    }
    return "/" + *component;
}

std::optional<std::string> eventObjectName(std::string_view name) {
    if (!isPlainWord(name)) {
        return std::nullopt;
    }
    std::string prefixed = "event.";
    prefixed += name;
    return sharedMemoryObjectName(prefixed);
}

std::optional<std::string> lockFilePath(std::string_view name) {
    auto component = componentName(name);
    if (!component) {
        return std::nullopt;
    }
    return std::string(kSharedDirectory) + "/" + *component;
}

uint32_t objectUserId() {
    return static_cast<uint32_t>(getuid());
}

bool isPrivateObject(int fd) {
    struct stat st {};
    return fstat(fd, &st) == 0 && isPrivate(st);
}

int openSharedObject(const std::string& path, int flags, std::string* problem) {
    // O_NOFOLLOW refuses a link and O_NONBLOCK keeps a FIFO from blocking the open; the 0600 mode
    // matters only when flags hold O_CREAT.
    const int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        // Saved because lstat and the message building may overwrite errno before it is restored
        // below.
        const int error = errno;
        struct stat st {};
        // A link is refused by the open itself (ELOOP), a file of another user often too
        // (EACCES): say what is there.
        if (problem != nullptr)
            *problem = ::lstat(path.c_str(), &st) == 0 && !isPrivate(st)
                           ? describe(path, st)
                           : path + ": " + std::strerror(error);
        errno = error;
        return -1;
    }
    struct stat st {};
    // Opening is not enough: the descriptor itself must pass isPrivate, or it is closed and the
    // call fails with EACCES.
    if (fstat(fd, &st) != 0 || !isPrivate(st)) {
        if (problem != nullptr) *problem = describe(path, st);
        ::close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

std::string unusableObjectProblem(const std::string& path) {
    struct stat st {};
    // Empty when nothing is at the path or what is there is usable; lstat describes a link itself,
    // not its target.
    if (::lstat(path.c_str(), &st) != 0 || isPrivate(st)) return {};
    return describe(path, st);
}

std::string unusableEventProblem(std::string_view name) {
    const auto object = eventObjectName(name);
    // The object name begins with a slash, so appending it to kSharedDirectory forms the path; an
    // invalid name gives no problem text.
    return object ? unusableObjectProblem(kSharedDirectory + *object) : std::string();
}

std::string unusableSectionProblem(std::string_view name) {
    const auto object = sharedMemoryObjectName(name);
    return object ? unusableObjectProblem(kSharedDirectory + *object) : std::string();
}

}  // namespace zavo
