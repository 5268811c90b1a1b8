#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/object_names.h"

namespace zavo {
namespace {

bool isPlainWord(std::string_view text) {
    return text.find('/') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

// "zavo.<uid>." or "zavo.<uid>.<ns>." followed by `name`: one path component, so it must fit
// NAME_MAX. The namespace is read on every call because tests switch it per test.
std::optional<std::string> componentName(std::string_view name) {
    if (!isPlainWord(name)) {
        return std::nullopt;
    }
    std::string component = "zavo." + std::to_string(getuid()) + ".";
    const char* ns = std::getenv("ZAVO_NAMESPACE");
    if (ns != nullptr && *ns != '\0') {
        if (!isPlainWord(ns)) {
            return std::nullopt;
        }
        component += ns;
        component += '.';
    }
    component += name;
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
    return "/dev/shm/" + *component;
}

bool isPrivateObject(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        return false;
    }
    return st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace zavo
