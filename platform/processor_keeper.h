#pragma once
// Keeps one processor awake around the moment the next buffer cycle wakes its clients.
//
// Waking a thread on a sleeping processor costs tens of microseconds on virtual machines
// (the host must schedule the virtual processor again) and on processors in deep idle
// states; every cycle pays it once, when it wakes its first client. While streaming, the
// keeper thread sleeps until shortly before the next cycle is due and then spins, until
// something else has run on its processor after the cycle began (the first client woken
// took it), or the cycle's output is handed over, or half a period has passed. It spins at
// the lowest scheduling class (SCHED_IDLE), on a processor other than the one the cycle last
// ran on, so that a woken client takes that processor at once and nothing else ever waits for
// it. How early it starts follows how late its own wake-ups and the cycles have been.
//
// The price is processor time, once per period: so the keeper is a setting. Off; on; or
// auto, which measures at start how much slower a thread wakes on an idle processor than on
// a kept one, and keeps a processor only where that is worth it (see decideKeeper).

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace zavo {

enum class KeeperMode { Off, On, Auto };

// "off", "on", "auto" in any case of letters, and the words a settings file may hold for a
// yes or a no ("true", "false", "yes", "no", "1", "0"); nothing for anything else.
std::optional<KeeperMode> keeperModeNamed(std::string_view text);
const char* keeperModeName(KeeperMode mode);

// What waking a thread costs here: the median time from setting its futex to the thread
// running, on a processor that is idle and on one that a SCHED_IDLE thread keeps busy.
struct WakeUpCost {
    bool measured = false;  // false: fewer than two processors, or no threads to measure with
    double idleUs = 0;
    double keptUs = 0;
};
// Takes about a tenth of a second; not from a time-critical thread.
WakeUpCost measureWakeUpCost();

// Where the keeper runs: for periods up to longestPeriodNs (0: never).
struct KeeperPolicy {
    KeeperMode mode = KeeperMode::Off;
    int64_t longestPeriodNs = 0;
    WakeUpCost wakeUp;  // what auto decided on
};

// Auto keeps a processor where waking a thread on an idle one is measured at least
// kKeeperWorthUs slower than on a kept one, and then only for periods up to
// kKeeperPeriodsPerSaving times that saving: where the saving is at least a hundredth of the
// period. The spin costs about the saving and a wake-up's time again in processor time per
// cycle, so at longer periods it would buy a share of the period too small to matter at a
// price paid every cycle.
inline constexpr double kKeeperWorthUs = 10.0;
inline constexpr double kKeeperPeriodsPerSaving = 100.0;
KeeperPolicy keeperPolicy(KeeperMode mode, const WakeUpCost& measured);
// The same, measuring for auto only.
KeeperPolicy decideKeeper(KeeperMode mode);
// For the start-up line, e.g. "Processor keeper: auto, on for periods up to 6.0 ms (a thread
// woke in 48 us on an idle processor, in 9 us on a kept one)."
std::string describeKeeper(const KeeperPolicy& policy);

class ProcessorKeeper {
public:
    ProcessorKeeper() = default;
    ~ProcessorKeeper();
    ProcessorKeeper(const ProcessorKeeper&) = delete;
    ProcessorKeeper& operator=(const ProcessorKeeper&) = delete;

    // Starts the thread if the policy covers `periodNs` (the nominal period; 0: not known
    // yet), the machine has more than one processor and it isn't running already. Not from
    // the cycle.
    void start(int64_t periodNs);
    // Ends the thread and forgets the cycles seen. Not from the cycle.
    void stop();
    // Takes effect at the next start().
    void setPolicy(const KeeperPolicy& policy);
    // The nominal period from now on (any thread).
    void setPeriod(int64_t periodNs) { nominalPeriodNs_.store(periodNs, std::memory_order_relaxed); }
    const KeeperPolicy& policy() const { return policy_; }
    // On or off for every period, for benchmarks that compare.
    void setEnabled(bool enabled) { setPolicy(keeperPolicy(enabled ? KeeperMode::On : KeeperMode::Off, {})); }
    bool running() const { return thread_.joinable(); }

    // From the cycle: no lock, no system call. Cycle `cycle` (counting up) begins now.
    void cycleBegan(uint64_t cycle);
    // From whichever thread hands the output of `cycle` over.
    void cycleDone(uint64_t cycle) { done_.store(cycle, std::memory_order_release); }

private:
    void run();

    KeeperPolicy policy_;
    std::atomic<int64_t> longestPeriodNs_{0};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> began_{0};
    std::atomic<uint64_t> done_{0};
    std::atomic<int64_t> beganAtNs_{0};
    std::atomic<int64_t> nominalPeriodNs_{0};
    std::atomic<int64_t> periodNs_{0};  // between the last two cycles' beginnings
    std::atomic<int32_t> cycleCpu_{-1};
    std::thread thread_;
};

}  // namespace zavo
