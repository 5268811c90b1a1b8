// Helper program for the platform tests: does one thing with the platform layer in a
// process of its own and reports through its output and exit code.
//
//   platform_peer [--refuse=MODE] [--real-uid=UID] COMMAND ARGS...
//     set NAME                        exit 0 when the set succeeded
//     wait TIMEOUT_MS NAME [OTHER...] prints "ready", waits; exit 0 when signalled
//     map NAME SIZE [OFFSET [VALUE]]  prints "created"/"opened" and, with OFFSET, "byte N"
//                                     (before writing VALUE there); "refused", exit 1
//     lock NAME                       prints "acquired" and holds the lock until killed,
//                                     or "held" (exit 1) / "failed PROBLEM" (exit 2)
//     probe NAME                      prints "running", "not running" or "unusable PROBLEM"
//     log TEXT                        logMessage without a handler
//     priority                        drops the right to real-time and lower nice values,
//                                     then prints the outcome of a raise and a restore
//     memlock LIMIT_KIB RANGES        gives up CAP_IPC_LOCK, lowers RLIMIT_MEMLOCK to LIMIT_KIB
//                                     and locks RANGES separate ranges of 16 KiB; prints the
//                                     probe's facts and what the lock took
//     no-thread                       starts a WorkerThread with no room for a thread stack
//                                     and prints what start and stop did ("skipped" under
//                                     sanitizers, which need the address space)
//
//   --real-uid sets the real user id to UID and keeps the effective one (root's).
//   MODE makes the kernel refuse calls with a seccomp filter, so failure paths run for real:
//     wake     FUTEX_WAKE (shared) fails with EPERM
//     wait     FUTEX_WAIT_BITSET (shared) and futex_waitv fail with EPERM
//     no-waitv futex_waitv is missing (ENOSYS), as on kernels before 5.16

#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/memory_lock.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/signal_failures.h"
#include "platform/thread_priority.h"
#include "platform/worker_thread.h"
#include "tests/support/process_status.h"

namespace {

struct Refusal {
    unsigned syscallNumber;
    int futexOp;  // -1: every call of the syscall
    int error;
};

bool installRefusals(const std::vector<Refusal>& refusals) {
    std::vector<sock_filter> program;
    program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    for (const Refusal& refusal : refusals) {
        if (refusal.futexOp < 0) {
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refusal.syscallNumber, 0, 1));
            program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | refusal.error));
            continue;
        }
        // nr matches and the low word of args[1] (the futex op) matches -> refuse; the
        // accumulator is reloaded with nr afterwards either way.
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, refusal.syscallNumber, 0, 4));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])));
        program.push_back(
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(refusal.futexOp), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | refusal.error));
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

bool applyMode(const std::string& mode) {
    if (mode == "wake") {
        return installRefusals({{SYS_futex, FUTEX_WAKE, EPERM}});
    }
    if (mode == "wait") {
        return installRefusals(
            {{SYS_futex, FUTEX_WAIT_BITSET, EPERM}, {SYS_futex_waitv, -1, EPERM}});
    }
    if (mode == "no-waitv") {
        return installRefusals({{SYS_futex_waitv, -1, ENOSYS}});
    }
    return false;
}

void say(const std::string& text) {
    const char* line = text.c_str();
    std::printf("%s\n", line);
    std::fflush(stdout);
}

int commandWait(int argc, char** argv) {
    if (argc < 2) {
        return 64;
    }
    const auto timeout = static_cast<int32_t>(std::atoi(argv[0]));
    zavo::Signal own(argv[1]);
    const int count = argc - 2;
    std::unique_ptr<zavo::Signal[]> others(count > 0 ? new zavo::Signal[count] : nullptr);
    for (int i = 0; i < count; ++i) {
        others[i].create(argv[2 + i]);
    }
    say("ready");
    return own.signalAndWait(timeout, others.get(), count) ? 0 : 1;
}

int commandMap(int argc, char** argv) {
    if (argc < 2) {
        return 64;
    }
    zavo::SharedMemory memory;
    auto* base = static_cast<unsigned char*>(
        memory.map(argv[0], static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10))));
    if (base == nullptr) {
        say("refused");
        return 1;
    }
    say(memory.created() ? "created" : "opened");
    if (argc >= 3) {
        const auto offset = std::strtoul(argv[2], nullptr, 10);
        std::printf("byte %u\n", base[offset]);
        std::fflush(stdout);
        if (argc >= 4) {
            base[offset] = static_cast<unsigned char>(std::atoi(argv[3]));
        }
    }
    return 0;
}

int commandLock(const char* name) {
    std::string problem;
    switch (zavo::acquireInstanceLock(name, &problem)) {
        case zavo::InstanceLockResult::Acquired:
            say("acquired");
            for (;;) {
                pause();
            }
        case zavo::InstanceLockResult::AlreadyHeld:
            say("held");
            return 1;
        case zavo::InstanceLockResult::Failed:
            break;
    }
    say("failed " + problem);
    return 2;
}

int commandProbe(const char* name) {
    std::string problem;
    switch (zavo::probeInstanceLock(name, &problem)) {
        case zavo::InstanceState::Running:
            say("running");
            return 0;
        case zavo::InstanceState::NotRunning:
            say("not running");
            return 0;
        case zavo::InstanceState::Unusable:
            break;
    }
    say("unusable " + problem);
    return 0;
}

bool dropSchedulingRights() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) {
        return false;
    }
    data[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
    data[CAP_SYS_NICE / 32].permitted &= ~(1u << (CAP_SYS_NICE % 32));
    const rlimit none{0, 0};
    return syscall(SYS_capset, &header, data) == 0 && setrlimit(RLIMIT_RTPRIO, &none) == 0 &&
           setrlimit(RLIMIT_NICE, &none) == 0;
}

int commandPriority() {
    // "Normal" is nice 0: a test run started under nice begins there first, while it may.
    errno = 0;
    if (getpriority(PRIO_PROCESS, 0) != 0 && errno == 0 && setpriority(PRIO_PROCESS, 0, 0) != 0) {
        say("started niced");
        return 3;
    }
    if (!dropSchedulingRights()) {
        say("cannot drop rights");
        return 2;
    }
    const bool raised = zavo::setCurrentThreadPriority(zavo::kPriorityTimeCritical);
    const int raisedPolicy = sched_getscheduler(0);
    const int recorded = zavo::currentThreadPriority();
    const bool restored = zavo::setCurrentThreadPriority(zavo::kPriorityNormal);
    std::printf("raise %d policy %d level %d restore %d policy %d nice %d\n", raised, raisedPolicy,
                recorded, restored, sched_getscheduler(0), getpriority(PRIO_PROCESS, 0));
    std::fflush(stdout);
    return 0;
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
class IdleThread : public zavo::WorkerThread {
public:
    void run() override {}
};

#endif

int commandNoThread() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    say("skipped");
    return 0;
#else
    IdleThread worker;
    say("limiting");  // allocates stdout's buffer while there is room
    const long kb = static_cast<long>(zavo::test::processStatusKiB("VmSize:"));
    // One spare megabyte: less than the default thread stack.
    const rlimit limit{static_cast<rlim_t>(kb + 1024) * 1024,
                       static_cast<rlim_t>(kb + 1024) * 1024};
    if (kb == 0 || setrlimit(RLIMIT_AS, &limit) != 0) {
        say("cannot limit");
        return 2;
    }
    worker.start(zavo::kPriorityHighest);
    std::printf("thread %d running %d\n", worker.hasThread(), worker.running.load());
    worker.stop();
    std::printf("running %d exit %lld\n", worker.running.load(),
                static_cast<long long>(worker.exitCode()));
    std::fflush(stdout);
    return 0;
#endif
}

// As an ordinary user's process is: bound by RLIMIT_MEMLOCK.
int commandMemoryLock(int limitKiB, int ranges) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    const rlimit limit{static_cast<rlim_t>(limitKiB) * 1024, static_cast<rlim_t>(limitKiB) * 1024};
    if (syscall(SYS_capget, &header, data) != 0) return 2;
    data[CAP_IPC_LOCK / 32].effective &= ~(1u << (CAP_IPC_LOCK % 32));
    data[CAP_IPC_LOCK / 32].permitted &= ~(1u << (CAP_IPC_LOCK % 32));
    if (syscall(SYS_capset, &header, data) != 0 || setrlimit(RLIMIT_MEMLOCK, &limit) != 0) {
        say("cannot drop rights");
        return 2;
    }
    const zavo::MemoryLockFacts facts = zavo::probeMemoryLock();
    constexpr size_t kRange = 16 * 1024;
    const size_t bytes = kRange * static_cast<size_t>(ranges) * 2;
    void* area = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) return 2;
    zavo::MemoryLock lock;
    // Every other 16 KiB, so that no two ranges touch.
    for (int i = 0; i < ranges; ++i) lock.add(static_cast<char*>(area) + 2 * kRange * i, kRange);
    const zavo::MemoryLockReport report = lock.lock();
    std::printf("works %d unlimited %d limit %lld wanted %zu locked %zu error %d\n", facts.works,
                facts.unlimited, static_cast<long long>(facts.limitBytes), report.wantedBytes,
                report.lockedBytes, report.error);
    std::fflush(stdout);
    return 0;
}

}  // namespace

static int runCommand(int argc, char** argv) {
    int first = 1;
    if (argc > first && std::strncmp(argv[first], "--refuse=", 9) == 0) {
        if (!applyMode(argv[first] + 9)) {
            say("cannot install refusal");
            return 70;
        }
        ++first;
    }
    if (argc > first && std::strncmp(argv[first], "--real-uid=", 11) == 0) {
        const auto uid = static_cast<uid_t>(std::atol(argv[first] + 11));
        if (setresuid(uid, geteuid(), geteuid()) != 0) {
            say("cannot set the real user id");
            return 70;
        }
        ++first;
    }
    if (argc <= first) {
        return 64;
    }
    const std::string command = argv[first];
    const int restCount = argc - first - 1;
    char** rest = argv + first + 1;
    if (command == "set" && restCount == 1) {
        return zavo::Signal::signal(zavo::Signal::createEvent(rest[0])) ? 0 : 1;
    }
    if (command == "wait") {
        return commandWait(restCount, rest);
    }
    if (command == "map") {
        return commandMap(restCount, rest);
    }
    if (command == "lock" && restCount == 1) {
        return commandLock(rest[0]);
    }
    if (command == "probe" && restCount == 1) {
        return commandProbe(rest[0]);
    }
    if (command == "log" && restCount == 1) {
        zavo::logMessage(rest[0]);
        return 0;
    }
    if (command == "priority") {
        return commandPriority();
    }
    if (command == "no-thread") {
        return commandNoThread();
    }
    if (command == "memlock" && restCount == 2) {
        return commandMemoryLock(std::atoi(rest[0]), std::atoi(rest[1]));
    }
    return 64;
}

int main(int argc, char** argv) {
    const int code = runCommand(argc, argv);
    // Failures are only counted where they happen; this program writes them on its way out.
    zavo::flushSignalFailures();
    return code;
}
