#pragma once
// Where the registry directory lives. Header-only and free of the rest of the project, so that
// the driver plug-ins, which link nothing of the host, find their class keys exactly where the
// host's catalogue looks.

#include <cstdlib>
#include <string>

namespace zavo {

inline constexpr char kDefaultRegistryRoot[] = "/etc/zavo/registry";

// $ZAVO_REGISTRY_ROOT when that is set and not empty, else the default; looked up again on
// every call, so that a process (or a test) can point it elsewhere at any time.
inline std::string registryRoot() {
    const char* root = std::getenv("ZAVO_REGISTRY_ROOT");
    return (root != nullptr && root[0] != '\0') ? std::string(root)
                                                : std::string(kDefaultRegistryRoot);
}

}  // namespace zavo
