/*
 * Reads processor time and minor faults from /proc and getrusage into CycleCosts snapshots. Thread
 * time is the first field of each thread's schedstat, summed over the threads alive at the moment
 * of reading. Faults come from field 10 of stat files and from getrusage. cycleCostsNow orders its
 * reads by StretchEdge. operator- turns two snapshots into a stretch's cost, and operator+= adds
 * stretches together.
 */
#include "bench/support/cycle_costs.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace zavo::bench {
namespace {

int64_t scheduledNs(const std::string& task) {
    std::ifstream in(task + "/schedstat");
    int64_t ns = 0;
    // A file that cannot be read, such as that of a thread that has just ended, counts as zero.
    return in >> ns ? ns : 0;
}

// Field 10 of a stat file of /proc, after the parenthesised name (which may hold blanks).
int64_t minorFaultsIn(const std::string& statFile) {
    std::ifstream in(statFile);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last ')' is used so that a name containing ')' cannot shift the fields. close+2 also
    // skips the blank after it, so field 3 is read first.
    const size_t close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    // Skips fields 3 to 9, which leaves minflt, field 10, as the next one.
    for (int i = 3; i < 10 && fields >> field; ++i) {
    }
    int64_t faults = 0;
    return fields >> faults ? faults : 0;
}

int64_t minorFaultsOf(pid_t pid) {
    return minorFaultsIn("/proc/" + std::to_string(pid) + "/stat");
}

int64_t liveThreadsNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    int64_t total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (const dirent* e = readdir(d))
            if (e->d_name[0] != '.') total += scheduledNs(dir + "/" + e->d_name);
        closedir(d);
    }
    return total;
}

}  // namespace

CycleCosts CycleCosts::operator-(const CycleCosts& before) const {
    CycleCosts d;
    d.serverCpuNs = serverCpuNs - before.serverCpuNs;
    d.clientsCpuNs = clientsCpuNs - before.clientsCpuNs;
    // A thread started in between counts from zero.
    d.threadId = threadId;
    // If the named thread's id changed between the snapshots, the new thread's whole time is taken
    // rather than a difference against another thread. For example, 3 ms before and 1 ms now would
    // otherwise give -2 ms.
    d.threadCpuNs = threadId == before.threadId ? threadCpuNs - before.threadCpuNs : threadCpuNs;
    d.serverFaults = serverFaults - before.serverFaults;
    d.threadFaults = threadId == before.threadId ? threadFaults - before.threadFaults : threadFaults;
    d.switchFaults = switchFaults - before.switchFaults;
    d.clientsFaults = clientsFaults - before.clientsFaults;
    return d;
}

CycleCosts& CycleCosts::operator+=(const CycleCosts& more) {
    serverCpuNs += more.serverCpuNs;
    clientsCpuNs += more.clientsCpuNs;
    threadCpuNs += more.threadCpuNs;
    serverFaults += more.serverFaults;
    threadFaults += more.threadFaults;
    switchFaults += more.switchFaults;
    clientsFaults += more.clientsFaults;
    return *this;
}

pid_t threadNamed(const std::string& name) {
    pid_t found = -1;
    if (DIR* d = opendir("/proc/self/task")) {
        while (const dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
            std::string line;
            // When several threads share the name, the last one listed is the one returned.
            if (std::getline(comm, line) && line == name) found = std::atoi(e->d_name);
        }
        closedir(d);
    }
    return found;
}

CycleCosts cycleCostsNow(StretchEdge edge, const std::vector<pid_t>& clients,
                         const std::string& thread) {
    CycleCosts c;
    if (!thread.empty()) c.threadId = threadNamed(thread);
    const std::string task =
        c.threadId > 0 ? "/proc/self/task/" + std::to_string(c.threadId) : std::string();
    // The threads that are not the server's are read first at the start and last at the
    // end, so that the faults of reading fall outside.
    static const std::string mainThread =
        "/proc/self/task/" + std::to_string(getpid()) + "/stat";
    const auto ownFaults = [&] {
        int64_t others = 0;
        const auto readOthers = [&] {
            c.threadFaults = task.empty() ? 0 : minorFaultsIn(task + "/stat");
            others = minorFaultsIn(mainThread) + c.threadFaults;
        };
        // At Start, the other threads' stat files are read before getrusage; at End, after it.
        // Either way, the faults caused by reading them fall outside the stretch.
        if (edge == StretchEdge::Start) readOthers();
        rusage self{}, own{};
        getrusage(RUSAGE_SELF, &self);
        getrusage(RUSAGE_THREAD, &own);
        if (edge == StretchEdge::End) readOthers();
        // The process total minus the main thread and the named thread. This is why those two are
        // read in the same lambda.
        c.serverFaults = self.ru_minflt - others;
        c.switchFaults = own.ru_minflt;
    };
    // At End, own faults are read first and the client /proc files after. At Start, the order is
    // reversed, so faults from those reads stay outside the stretch.
    if (edge == StretchEdge::End) ownFaults();
    c.serverCpuNs = liveThreadsNs(getpid());
    for (pid_t pid : clients) {
        c.clientsCpuNs += liveThreadsNs(pid);
        c.clientsFaults += minorFaultsOf(pid);
    }
    // threadCpuNs stays 0 when no thread with that name was found.
    if (!task.empty()) c.threadCpuNs = scheduledNs(task);
    if (edge == StretchEdge::Start) ownFaults();
    return c;
}

}  // namespace zavo::bench
