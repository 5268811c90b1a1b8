// Prints the server's real-time line; with --drop-rights first gives up CAP_SYS_NICE,
// CAP_IPC_LOCK and any RLIMIT_RTPRIO and RLIMIT_MEMLOCK allowance, as an ordinary user's
// process without the limits file is.

#include <linux/capability.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/realtime_check.h"

namespace {

bool dropSchedulingRights() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    for (const int capability : {CAP_SYS_NICE, CAP_IPC_LOCK}) {
        data[capability / 32].effective &= ~(1u << (capability % 32));
        data[capability / 32].permitted &= ~(1u << (capability % 32));
    }
    const rlimit none{0, 0};
    return syscall(SYS_capset, &header, data) == 0 && setrlimit(RLIMIT_RTPRIO, &none) == 0 &&
           setrlimit(RLIMIT_MEMLOCK, &none) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--drop-rights") == 0 && !dropSchedulingRights()) {
        std::printf("cannot drop rights\n");
        return 2;
    }
    std::printf("%s\n", zavo::realtimeSchedulingLine().c_str());
    // The probe must leave the calling thread as it was.
    std::printf("policy %d\n", sched_getscheduler(0));
    return 0;
}
