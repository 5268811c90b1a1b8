/*
 * Resolves the XDG state and config base directories from the environment, accepting only absolute
 * paths, and creates directory chains with mode 0700.
 */
#include "platform/user_directories.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

namespace zavo {
namespace {

// The variable's value when it is an absolute path, else `home` + `fallback` when HOME is.
std::string baseDirectory(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value != nullptr && value[0] == '/') {
        return value;
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] == '/') {
        return std::string(home) + fallback;
    }
    return {};
}

}  // namespace

std::string userStateDirectory() {
    const std::string base = baseDirectory("XDG_STATE_HOME", "/.local/state");
    return base.empty() ? base : base + "/zavo";
}

std::string userConfigDirectory() {
    return baseDirectory("XDG_CONFIG_HOME", "/.config");
}

bool makeDirectories(const std::string& path) {
    // Calls mkdir on every prefix that ends before a slash, then on the whole path: for /a/b it
    // tries /a, then /a/b. EEXIST passes even for a non-directory; the final stat decides. An
    // empty path returns false.
    for (size_t at = 1; at <= path.size(); ++at) {
        if (at == path.size() || path[at] == '/') {
            const std::string part = path.substr(0, at);
            if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
                return false;
            }
        }
    }
    struct stat st {};
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace zavo
