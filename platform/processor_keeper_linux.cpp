#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <time.h>

#include <algorithm>

#include "platform/monotonic_clock.h"
#include "platform/processor_keeper.h"

namespace zavo {
namespace {

// Sleeps until `at`, in steps short enough that stop() never waits long.
void sleepUntilNs(int64_t at, const std::atomic<bool>& stopping) {
    constexpr int64_t kStepNs = 10000000;
    for (int64_t now = monotonicNanoseconds();
         now < at && !stopping.load(std::memory_order_relaxed); now = monotonicNanoseconds()) {
        const int64_t next = std::min(at, now + kStepNs);
        const timespec until{static_cast<time_t>(next / 1000000000),
                             static_cast<long>(next % 1000000000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr);
    }
}

// Spinning starts this long before a cycle is due (at most a quarter of a period): enough
// for the keeper's own late wake-up and for a driver's clock that runs a little early.
constexpr int64_t kLeadNs = 150000;
// Periods outside this range are not a stream worth keeping a processor for.
constexpr int64_t kShortestPeriodNs = 100000;
constexpr int64_t kLongestPeriodNs = 200000000;
constexpr int64_t kIdlePollNs = 10000000;

// The processors the keeper may use, but `avoid`; false when there is no other. Taken from
// the mask the keeper started with, not from its own current one: that one already lacks the
// processor it avoided last, and a cycle that moves there would pin the keeper onto it.
bool allBut(const cpu_set_t& allowed, int avoid, cpu_set_t& set) {
    set = allowed;
    if (avoid >= 0 && avoid < CPU_SETSIZE) CPU_CLR(avoid, &set);
    return CPU_COUNT(&set) > 0;
}

}  // namespace

ProcessorKeeper::~ProcessorKeeper() {
    stop();
}

void ProcessorKeeper::start() {
    if (thread_.joinable() || !enabled_.load()) return;
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) != 0 || CPU_COUNT(&mask) < 2) return;
    stopping_.store(false);
    try {
        thread_ = std::thread([this] { run(); });
    } catch (...) {
        // No thread: the cycle runs as it would without a keeper.
    }
}

void ProcessorKeeper::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    thread_.join();
    began_.store(0);
    done_.store(0);
    beganAtNs_.store(0);
    periodNs_.store(0);
    cycleCpu_.store(-1);
}

void ProcessorKeeper::cycleBegan(uint64_t cycle) {
    // One writer (the driver's thread); clock_gettime and sched_getcpu stay in user space.
    const int64_t now = monotonicNanoseconds();
    const int64_t previous = beganAtNs_.load(std::memory_order_relaxed);
    periodNs_.store(previous == 0 ? 0 : now - previous, std::memory_order_relaxed);
    beganAtNs_.store(now, std::memory_order_relaxed);
    cycleCpu_.store(sched_getcpu(), std::memory_order_relaxed);
    began_.store(cycle, std::memory_order_release);
}

void ProcessorKeeper::run() {
    // A new thread has its creator's mask: the processors the keeper may use.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
    // The lowest class: anything that wants this processor preempts the spin at once.
    sched_param idle{};
    pthread_setschedparam(pthread_self(), SCHED_IDLE, &idle);
    pthread_setname_np(pthread_self(), "zavo-keeper");
    // Wake-ups to the microsecond instead of the default 50 us of slack.
    prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
    int avoiding = -2;

    while (!stopping_.load(std::memory_order_relaxed)) {
        const uint64_t cycle = began_.load(std::memory_order_acquire);
        const int64_t began = beganAtNs_.load(std::memory_order_relaxed);
        const int64_t period = periodNs_.load(std::memory_order_relaxed);
        const int64_t now = monotonicNanoseconds();
        const int64_t due = began + period;
        if (cycle == 0 || period < kShortestPeriodNs || period > kLongestPeriodNs ||
            now > due + period) {
            // Not streaming (yet, or any more): look again later.
            sleepUntilNs(now + kIdlePollNs, stopping_);
            continue;
        }
        // Off the processor the cycle runs on, so that this one is free for its clients.
        if (const int cpu = cycleCpu_.load(std::memory_order_relaxed); cpu != avoiding) {
            cpu_set_t set;
            if (allBut(allowed, cpu, set)) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            avoiding = cpu;
        }
        const int64_t start = due - std::min(kLeadNs, period / 4);
        if (now < start) sleepUntilNs(start, stopping_);

        // Spin until the next cycle's output is handed over, half a period after it was
        // due at the latest (a late or missing reply must not keep the spin going).
        const int64_t limit = due + period / 2;
        for (unsigned n = 0; !stopping_.load(std::memory_order_relaxed); ++n) {
            if (done_.load(std::memory_order_acquire) > cycle) break;
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
            if ((n & 31) == 31 && monotonicNanoseconds() > limit) break;
        }
        // Wait for the cycle after it, if the limit ended the spin before it began.
        if (began_.load(std::memory_order_acquire) == cycle)
            sleepUntilNs(monotonicNanoseconds() + period / 4, stopping_);
    }
}

}  // namespace zavo
