#pragma once
// What a stretch of cycles costs beyond its time: processor time (of the server process, of
// one of its threads, of the clients) and minor page faults (of the server process, of the
// calling thread, of the clients). Read before and after the stretch; the differences divided
// by its cycles are the figures per cycle.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace zavo::bench {

struct CycleCosts {
    int64_t serverCpuNs = 0;     // every live thread of this process
    int64_t clientsCpuNs = 0;    // the client processes
    int64_t threadCpuNs = 0;     // the one thread asked for (0 when it is not there)
    pid_t threadId = -1;         // that thread's kernel id
    int64_t serverFaults = 0;    // minor faults of this process but its main thread (which
                                 // prints and starts processes) and the one thread asked for
    int64_t threadFaults = 0;    // minor faults of the one thread asked for
    int64_t switchFaults = 0;    // minor faults of the calling thread
    int64_t clientsFaults = 0;   // minor faults of the client processes

    CycleCosts operator-(const CycleCosts& before) const;
    CycleCosts& operator+=(const CycleCosts& more);
};

// The counts now. `thread`: the name (comm) of one thread of this process to account
// separately, such as "zavo-keeper"; empty for none. Reading the other processes' counts
// allocates and may fault in this process, so the own faults are read last at the start of
// a stretch and first at its end.
enum class StretchEdge { Start, End };
CycleCosts cycleCostsNow(StretchEdge edge, const std::vector<pid_t>& clients,
                         const std::string& thread = {});

// The kernel id of the thread of this process named `name`, or -1.
pid_t threadNamed(const std::string& name);

}  // namespace zavo::bench
