// The server's line about real-time scheduling: what it says for each situation, and what the
// probe finds in a process that has the right and in one that hasn't.

#include "platform/realtime_check.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "tests/support/child_process.h"

namespace zavo::test {
namespace {

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// Feeds describeRealtime four fixed situations and checks the wording only by fragments, so other
// phrasing on the line can change without breaking the test.
TEST(RealtimeLine, SaysWhatTookEffectAndWhatToRaise) {
    struct Case {
        RealtimeFacts facts;
        std::vector<std::string> says;
        std::vector<std::string> saysNot;
    };
    // Three memory-lock situations: locking without a limit, locking capped at 8 MiB, and locking
    // refused, each recognised below by the wording it must produce.
    const MemoryLockFacts unlimited{true, true, 0}, upTo8MiB{true, false, 8 * 1024 * 1024},
        refused{false, false, 0};
    // A limit of -1 is expected to read as unlimited, and byte limits are expected in KiB or MiB,
    // e.g. 65536 as 64 KiB and 8388608 as 8 MiB.
    const std::vector<Case> cases = {
        {{true, 80, 95, -1, "/x/95-zavo.conf", unlimited},
         {"Real-time scheduling: on", "SCHED_FIFO priority 80 granted", "RLIMIT_RTPRIO 95",
          "RLIMIT_MEMLOCK unlimited", "Memory locking: on (each run locks"},
         {"Raise", "/x/95-zavo.conf", "OFF"}},
        {{false, 80, 0, 8 * 1024 * 1024, "/usr/share/zavo/limits.d/95-zavo.conf", upTo8MiB},
         {"Real-time scheduling: OFF", "refused", "RLIMIT_RTPRIO 0", "RLIMIT_MEMLOCK 8 MiB",
          "Raise RLIMIT_RTPRIO to at least 80", "install /usr/share/zavo/limits.d/95-zavo.conf",
          "/etc/security/limits.d/95-zavo.conf", "Memory locking: on, up to 8 MiB"},
         {"Raise RLIMIT_MEMLOCK"}},
        {{false, 80, -1, 65536, "s", upTo8MiB},
         {"RLIMIT_RTPRIO unlimited", "RLIMIT_MEMLOCK 64 KiB"}, {}},
        // Scheduling granted but no locking: the line still says which file grants it.
        {{true, 80, 95, 0, "/x/95-zavo.conf", refused},
         {"Real-time scheduling: on", "Memory locking: OFF (refused)", "Raise RLIMIT_MEMLOCK",
          "install /x/95-zavo.conf"},
         {"Real-time scheduling: OFF"}},
    };
    for (const Case& c : cases) {
        const std::string line = describeRealtime(c.facts);
        // Each description must stay on a single line, as must the start-up line checked below.
        EXPECT_EQ(line.find('\n'), std::string::npos);
        for (const std::string& part : c.says)
            EXPECT_TRUE(contains(line, part)) << line << "\n" << part;
        for (const std::string& part : c.saysNot) EXPECT_FALSE(contains(line, part)) << line;
    }
    // The start-up line ends with where the processor keeper runs.
    const std::string line = startupLine(KeeperMode::Off);
    EXPECT_TRUE(contains(line, "Real-time scheduling: ")) << line;
    EXPECT_TRUE(contains(line, "Processor keeper: off.")) << line;
    EXPECT_EQ(line.find('\n'), std::string::npos);
}

// Runs the probe with the given arguments and waits up to 10 s for it to finish. It returns the
// probe's first output line and stores its second, the reported policy, in *policy. If the probe
// cannot start, the line is empty and *policy is left unchanged.
std::string probeLine(const std::vector<std::string>& arguments, std::string* policy) {
    auto child = ChildProcess::start(ZAVO_REALTIME_PROBE, arguments);
    EXPECT_TRUE(child && child->wait(10000));
    if (!child) return "";
    // Each read waits up to 1 s; a missing line becomes an empty string, so the caller's
    // expectations report the absence.
    const std::string line = child->readLine(1000).value_or("");
    *policy = child->readLine(1000).value_or("");
    return line;
}

// Asks the kernel, through capget, for this process's capability sets and tests the CAP_SYS_NICE
// bit in the effective set.
bool haveCapSysNice() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    // Version 3 sets span two 32-bit words, so CAP_SYS_NICE (23) falls in word 0, bit 23.
    return syscall(SYS_capget, &header, data) == 0 &&
           (data[CAP_SYS_NICE / 32].effective & (1u << (CAP_SYS_NICE % 32))) != 0;
}

TEST(RealtimeProbe, AProcessWithoutTheRightIsToldToRaiseTheLimit) {
    std::string policy;
    const std::string line = probeLine({"--drop-rights"}, &policy);
    // The probe prints this line when it cannot shed its capabilities, which leaves nothing to
    // check.
    if (line == "cannot drop rights") GTEST_SKIP() << "capabilities can't be changed here";
    EXPECT_TRUE(contains(line, "Real-time scheduling: OFF")) << line;
    EXPECT_TRUE(contains(line, "RLIMIT_RTPRIO 0")) << line;
    EXPECT_TRUE(contains(line, "95-zavo.conf")) << line;
    // The sanitizers' runtimes answer mlock themselves, locking nothing and refusing nothing.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    EXPECT_TRUE(contains(line, "Memory locking: OFF")) << line;
#endif
    EXPECT_EQ(policy, "policy " + std::to_string(SCHED_OTHER));
}

TEST(RealtimeProbe, AProcessWithTheRightGetsItOnTheProbeThreadOnly) {
    // The positive case runs only where the capability allows SCHED_FIFO; elsewhere the outcome
    // would depend on RLIMIT_RTPRIO.
    if (!haveCapSysNice()) GTEST_SKIP() << "this process may not use SCHED_FIFO";
    std::string policy;
    const std::string line = probeLine({}, &policy);
    EXPECT_TRUE(contains(line, "Real-time scheduling: on")) << line;
    EXPECT_TRUE(contains(line, "Memory locking: on")) << line;
    // Even with the right, the reported policy stays SCHED_OTHER, so real-time scheduling must not
    // reach beyond the probe thread.
    EXPECT_EQ(policy, "policy " + std::to_string(SCHED_OTHER));
}

}  // namespace
}  // namespace zavo::test
