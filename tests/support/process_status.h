#pragma once
// What the kernel says of a process in /proc/<pid>/status (this one's by default).

#include <cstdint>
#include <fstream>
#include <string>

namespace zavo::test {

// The figure under `key` (such as "VmLck:" or "VmSize:"), in KiB; -1 when it is missing.
inline int64_t processStatusKiB(const std::string& key, const std::string& process = "self") {
    std::ifstream status("/proc/" + process + "/status");
    std::string word;
    int64_t kib = -1;
    while (status >> word)
        if (word == key && status >> kib) return kib;
    return -1;
}

}  // namespace zavo::test
