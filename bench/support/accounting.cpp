#include "bench/support/accounting.h"

#include <dirent.h>

#include <fstream>
#include <string>

namespace zavo::bench {

int64_t processCpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    int64_t total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            int64_t ns = 0;
            if (in >> ns) total += ns;
        }
        closedir(d);
    }
    return total;
}

int64_t cpuOf(const std::vector<pid_t>& pids) {
    int64_t total = 0;
    for (pid_t pid : pids) total += processCpuNs(pid);
    return total;
}

Memory residentMemory() {
    Memory m;
    std::ifstream in("/proc/self/status");
    std::string key, unit;
    double kb = 0;
    while (in >> key) {
        if (key == "RssAnon:" && in >> kb >> unit)
            m.anonMiB = kb / 1024;
        else if (key == "RssFile:" && in >> kb >> unit)
            m.fileMiB = kb / 1024;
        else if (key == "RssShmem:" && in >> kb >> unit)
            m.shmemMiB = kb / 1024;
    }
    return m;
}

}  // namespace zavo::bench
