#pragma once
// Where the registry directory lives. Two roots are read, the user's before the machine's, so
// that a user can change a driver's Settings (or register a driver of their own) without
// root. $ZAVO_REGISTRY_ROOT replaces both. The server, the plug-ins and the tools all find
// keys through registry.h, which asks here; every function looks the environment up again on
// each call, so that a process (or a test) can point it elsewhere at any time.

#include <string>
#include <vector>

namespace zavo {

// The system root the build was configured with (ZAVO_INSTALL_REGISTRY_ROOT, the root an
// installation registers the bundled drivers under; /etc/zavo/registry unless changed).
std::string defaultSystemRegistryRoot();

// The machine's root: $ZAVO_SYSTEM_REGISTRY_ROOT when that is set and not empty (a test, an
// installation moved elsewhere), else defaultSystemRegistryRoot().
std::string systemRegistryRoot();

// $ZAVO_REGISTRY_ROOT when that is set and not empty, else nothing (empty).
std::string replacingRegistryRoot();

// The per-user root: $XDG_CONFIG_HOME/zavo/registry, else $HOME/.config/zavo/registry (an
// XDG_CONFIG_HOME that is not absolute is ignored, as the base directory rules say). Empty
// when neither variable gives a directory.
std::string userRegistryRoot();

// The roots in the order they are read, the first holding a key's value deciding it:
// {$ZAVO_REGISTRY_ROOT} alone, else {user root, system root}.
std::vector<std::string> registryRoots();

}  // namespace zavo
