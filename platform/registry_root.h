#pragma once
// Where the registry directory lives. Two roots are read, the user's before the machine's, so
// that a user can change a driver's Settings (or register a driver of their own) without
// root. $ZAVO_REGISTRY_ROOT replaces both. Header-only: the server, the plug-ins and the tools
// all find keys through registry.h, which asks here.

#include <cstdlib>
#include <string>
#include <vector>

namespace zavo {

inline constexpr char kSystemRegistryRoot[] = "/etc/zavo/registry";

// The machine's root: $ZAVO_SYSTEM_REGISTRY_ROOT when that is set and not empty (an
// installation under another prefix, a test), else kSystemRegistryRoot.
inline std::string systemRegistryRoot() {
    const char* root = std::getenv("ZAVO_SYSTEM_REGISTRY_ROOT");
    return (root != nullptr && root[0] != '\0') ? std::string(root)
                                                : std::string(kSystemRegistryRoot);
}

// $ZAVO_REGISTRY_ROOT when that is set and not empty, else nothing (empty).
inline std::string replacingRegistryRoot() {
    const char* root = std::getenv("ZAVO_REGISTRY_ROOT");
    return (root != nullptr && root[0] != '\0') ? std::string(root) : std::string();
}

// The per-user root: $XDG_CONFIG_HOME/zavo/registry, else $HOME/.config/zavo/registry (an
// XDG_CONFIG_HOME that is not absolute is ignored, as the base directory rules say). Empty
// when neither variable gives a directory.
inline std::string userRegistryRoot() {
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/') return std::string(config) + "/zavo/registry";
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/zavo/registry";
    return std::string();
}

// The roots in the order they are read, the first holding a key's value deciding it:
// {$ZAVO_REGISTRY_ROOT} alone, else {user root, system root}. Looked up again on every call,
// so that a process (or a test) can point the variables elsewhere at any time.
inline std::vector<std::string> registryRoots() {
    std::string replacing = replacingRegistryRoot();
    if (!replacing.empty()) return {replacing};
    std::vector<std::string> roots;
    std::string user = userRegistryRoot();
    if (!user.empty()) roots.push_back(std::move(user));
    roots.push_back(systemRegistryRoot());
    return roots;
}

}  // namespace zavo
