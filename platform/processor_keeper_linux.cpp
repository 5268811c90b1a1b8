#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <vector>

#include "platform/monotonic_clock.h"
#include "platform/percentile.h"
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

inline void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// How early the spin starts before a cycle is due, until the keeper has seen enough cycles
// to know: enough for the keeper's own late wake-up and a driver's clock that runs early.
constexpr int64_t kFirstLeadNs = 150000;
// The lead it learns from the last kLeadSamples cycles: how early the cycles came (the share
// kEarlyQuantile of them), plus how late the keeper's own wake-up is on a processor that was
// idle, plus a margin. A wake-up on a busy processor comes late because something else runs
// there, and then the processor is awake anyway: only the low kLateQuantile of its wake-ups
// stands for an idle one. Never less than kShortestLeadNs, nor more than kLongestLeadNs or a
// quarter period.
constexpr int kLeadSamples = 64;
constexpr double kEarlyQuantile = 0.9;
constexpr double kLateQuantile = 0.25;
constexpr int64_t kLeadMarginNs = 20000;
constexpr int64_t kShortestLeadNs = 30000;
constexpr int64_t kLongestLeadNs = 300000;
// A pause this long in the spin, once the cycle has begun, means something else ran on this
// processor: the first client woken took it, and the keeper's work for this cycle is done.
constexpr int64_t kTakenOverNs = 4000;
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

// The recent cycles' earliness and the keeper's recent wake-up lateness.
class LeadEstimate {
public:
    void addEarliness(int64_t ns) { early_.add(ns); }
    void addLateness(int64_t ns) { late_.add(ns); }
    int64_t leadNs(int64_t periodNs) const {
        int64_t lead = kFirstLeadNs;
        if (early_.filled >= kLeadSamples / 8 && late_.filled >= kLeadSamples / 8)
            lead = std::clamp(std::max<int64_t>(0, early_.quantile(kEarlyQuantile)) +
                                  late_.quantile(kLateQuantile) + kLeadMarginNs,
                              kShortestLeadNs, kLongestLeadNs);
        return std::min(lead, periodNs / 4);
    }

private:
    struct Ring {
        std::array<int64_t, kLeadSamples> values{};
        int next = 0;
        int filled = 0;
        void add(int64_t ns) {
            values[static_cast<size_t>(next++ % kLeadSamples)] = ns;
            filled = std::min(filled + 1, kLeadSamples);
        }
        int64_t quantile(double share) const {
            std::array<int64_t, kLeadSamples> sorted = values;
            return percentileInPlace(sorted.begin(), sorted.begin() + filled, share);
        }
    };
    Ring early_, late_;
};

bool twoProcessors(cpu_set_t& allowed) {
    return sched_getaffinity(0, sizeof allowed, &allowed) == 0 && CPU_COUNT(&allowed) >= 2;
}

}  // namespace

std::optional<KeeperMode> keeperModeNamed(std::string_view text) {
    std::string word;
    for (const char c : text) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr struct {
        const char* word;
        KeeperMode mode;
    } kWords[] = {{"off", KeeperMode::Off}, {"on", KeeperMode::On},     {"auto", KeeperMode::Auto},
                  {"false", KeeperMode::Off}, {"true", KeeperMode::On}, {"no", KeeperMode::Off},
                  {"yes", KeeperMode::On},  {"0", KeeperMode::Off},     {"1", KeeperMode::On}};
    for (const auto& entry : kWords)
        if (word == entry.word) return entry.mode;
    return std::nullopt;
}

const char* keeperModeName(KeeperMode mode) {
    switch (mode) {
        case KeeperMode::Off: return "off";
        case KeeperMode::On: return "on";
        case KeeperMode::Auto: return "auto";
    }
    return "off";
}

bool keeperPays(int64_t keptNs, int64_t idleNs, int64_t periodNs) {
    const double savingNs = static_cast<double>(idleNs - keptNs);
    return savingNs >= kKeeperWorthUs * 1000.0 &&
           savingNs * kKeeperPeriodsPerSaving >= static_cast<double>(periodNs);
}

std::string describeKeeper(KeeperMode mode) {
    if (mode != KeeperMode::Auto) return std::string("Processor keeper: ") + keeperModeName(mode) + ".";
    char text[200];
    std::snprintf(text, sizeof text,
                  "Processor keeper: auto (in each run it keeps a processor only where that "
                  "shortens the cycles by %.0f us and a hundredth of the period; tried again "
                  "every %d cycles).",
                  kKeeperWorthUs, kKeeperRetrialCycles);
    return text;
}

ProcessorKeeper::~ProcessorKeeper() {
    stop();
}

void ProcessorKeeper::start(int64_t periodNs) {
    nominalPeriodNs_.store(periodNs, std::memory_order_relaxed);
    if (thread_.joinable() || mode_.load() == KeeperMode::Off) return;
    cpu_set_t allowed;
    if (!twoProcessors(allowed)) return;
    stopping_.store(false);
    try {
        thread_ = std::thread([this] { run(); });
        running_.store(true);
    } catch (...) {
        // No thread: the cycle runs as it would without a keeper.
    }
}

void ProcessorKeeper::stop() {
    if (!thread_.joinable()) return;
    stopping_.store(true);
    thread_.join();
    running_.store(false);
    began_.store(0);
    done_.store(0);
    beganAtNs_.store(0);
    periodNs_.store(0);
    cycleCpu_.store(-1);
    // Every run begins with a trial of its own.
    trialStart_.store(0);
    autoKeeps_.store(false);
    for (auto& timed : timedCycle_) timed.store(0);
}

bool ProcessorKeeper::spinsFor(uint64_t cycle) const {
    switch (mode_.load(std::memory_order_relaxed)) {
        case KeeperMode::Off: return false;
        case KeeperMode::On: return true;
        case KeeperMode::Auto: break;
    }
    const uint64_t trial = trialStart_.load(std::memory_order_relaxed);
    if (trial == 0 || cycle <= trial || cycle > trial + kKeeperTrialCycles)
        return autoKeeps_.load(std::memory_order_relaxed);
    // Blocks with the spin and without it in turn, the first with it.
    return ((cycle - trial - 1) / kKeeperTrialBlockCycles) % 2 == 0;
}

void ProcessorKeeper::cycleDone(uint64_t cycle) {
    // Told once; a second hand-over call for the same cycle changes nothing.
    if (done_.load(std::memory_order_relaxed) >= cycle) return;
    if (began_.load(std::memory_order_acquire) == cycle) {
        const int64_t took = monotonicNanoseconds() - beganAtNs_.load(std::memory_order_relaxed);
        const size_t slot = static_cast<size_t>(cycle % kTimes);
        cycleNs_[slot].store(took, std::memory_order_relaxed);
        timedCycle_[slot].store(cycle, std::memory_order_release);
    }
    done_.store(cycle, std::memory_order_release);
}

void ProcessorKeeper::decide(uint64_t trialStart) {
    std::vector<int64_t> kept, idle;
    for (uint64_t cycle = trialStart + 1; cycle <= trialStart + kKeeperTrialCycles; ++cycle) {
        const size_t slot = static_cast<size_t>(cycle % kTimes);
        if (timedCycle_[slot].load(std::memory_order_acquire) != cycle) continue;
        (spinsFor(cycle) ? kept : idle).push_back(cycleNs_[slot].load(std::memory_order_relaxed));
    }
    // Too few cycles came to an end in time to tell: as it was.
    if (kept.size() < kKeeperTrialCycles / 4 || idle.size() < kKeeperTrialCycles / 4) return;
    const int64_t keptNs = median(std::move(kept)), idleNs = median(std::move(idle));
    trialKeptNs_.store(keptNs, std::memory_order_relaxed);
    trialIdleNs_.store(idleNs, std::memory_order_relaxed);
    const int64_t nominal = nominalPeriodNs_.load(std::memory_order_relaxed);
    const int64_t period = nominal > 0 ? nominal : periodNs_.load(std::memory_order_relaxed);
    autoKeeps_.store(keeperPays(keptNs, idleNs, period), std::memory_order_relaxed);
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
    LeadEstimate lead;
    uint64_t lastCycle = 0;  // the cycle before the one being waited for, and its beginning
    int64_t lastBegan = 0;
    uint64_t decided = 0;  // auto: the trial whose decision is made

    while (!stopping_.load(std::memory_order_relaxed)) {
        const uint64_t cycle = began_.load(std::memory_order_acquire);
        const int64_t began = beganAtNs_.load(std::memory_order_relaxed);
        const int64_t nominal = nominalPeriodNs_.load(std::memory_order_relaxed);
        const int64_t period = nominal > 0 ? nominal : periodNs_.load(std::memory_order_relaxed);
        const int64_t now = monotonicNanoseconds();
        if (cycle == 0 || period < kShortestPeriodNs || period > kLongestPeriodNs ||
            now > began + 2 * period) {
            // Not streaming (yet, or any more), or not at a period worth it: look again later.
            sleepUntilNs(now + kIdlePollNs, stopping_);
            continue;
        }
        if (mode_.load(std::memory_order_relaxed) == KeeperMode::Auto) {
            // A trial from the next cycle on, when none ran yet; its decision once its last
            // cycle is over, and the next trial a while after.
            uint64_t trial = trialStart_.load(std::memory_order_relaxed);
            if (trial == 0) trialStart_.store(trial = cycle, std::memory_order_relaxed);
            if (trial != decided && done_.load(std::memory_order_acquire) >= trial + kKeeperTrialCycles) {
                decide(trial);
                decided = trial;
                trialStart_.store(trial + kKeeperTrialCycles + kKeeperRetrialCycles,
                                  std::memory_order_relaxed);
            }
        }
        if (!spinsFor(cycle + 1)) {
            // Not for the next cycle: wake after it, or after the last one before the next
            // one the keeper is for, or at a trial's end to decide.
            const uint64_t trial = trialStart_.load(std::memory_order_relaxed);
            const uint64_t last = trial != decided && cycle < trial + kKeeperTrialCycles
                                      ? trial + kKeeperTrialCycles
                                      : cycle + kKeeperRetrialCycles;
            uint64_t next = cycle + 1;
            while (next < last && !spinsFor(next + 1)) ++next;
            sleepUntilNs(began + static_cast<int64_t>(next - cycle) * period + period / 2,
                         stopping_);
            continue;
        }
        // Off the processor the cycle runs on, so that this one is free for its clients.
        if (const int cpu = cycleCpu_.load(std::memory_order_relaxed); cpu != avoiding) {
            cpu_set_t set;
            if (allBut(allowed, cpu, set)) pthread_setaffinity_np(pthread_self(), sizeof set, &set);
            avoiding = cpu;
        }
        // Due a period after the last beginning; a late one does not drag the next along when
        // the one before it was on time.
        int64_t due = began + period;
        if (lastCycle + 1 == cycle) due = std::min(due, lastBegan + 2 * period);
        lastCycle = cycle;
        lastBegan = began;
        const int64_t start = due - lead.leadNs(period);
        if (now < start) {
            sleepUntilNs(start, stopping_);
            lead.addLateness(std::max<int64_t>(0, monotonicNanoseconds() - start));
        }
        const int64_t woke = monotonicNanoseconds();

        // Spin until the next cycle has begun and something else took this processor, or
        // its output is handed over, half a period after it was due at the latest (a late or
        // missing cycle must not keep the spin going).
        const int64_t limit = due + period / 2;
        int64_t last = woke;
        for (;;) {
            if (stopping_.load(std::memory_order_relaxed)) break;
            if (done_.load(std::memory_order_acquire) > cycle) break;
            const int64_t t = monotonicNanoseconds();
            if (t - last > kTakenOverNs && began_.load(std::memory_order_acquire) > cycle) break;
            if (t > limit) break;
            last = t;
            relax();
        }
        if (const uint64_t next = began_.load(std::memory_order_acquire); next == cycle + 1) {
            lead.addEarliness(due - beganAtNs_.load(std::memory_order_relaxed));
        } else if (next == cycle) {
            // Wait for the cycle after it, if the limit ended the spin before it began.
            sleepUntilNs(monotonicNanoseconds() + period / 4, stopping_);
        }
    }
}

}  // namespace zavo
