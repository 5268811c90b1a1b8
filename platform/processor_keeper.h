#pragma once
// Keeps one processor awake around the moment the next buffer cycle wakes its clients.
//
// Waking a thread on a sleeping processor costs tens of microseconds on virtual machines
// (the host must schedule the virtual processor again) and on processors in deep idle
// states; every cycle pays it when it wakes its first client. While streaming, the keeper
// thread sleeps until shortly before the next cycle is due and then spins, until something
// else has run on its processor after the cycle began (the first client woken took it), or
// the cycle's output is handed over, or half a period has passed. It spins at the lowest
// scheduling class (SCHED_IDLE), on a processor other than the one the cycle last ran on, so
// that a woken client takes that processor at once and nothing else ever waits for it. How
// early it starts follows how late its own wake-ups and the cycles have been.
//
// The price is processor time, once per period: so the keeper is a setting. Off; on; or
// auto, which finds out on the cycles themselves: it alternates blocks of cycles with and
// without the spin, compares how long they took from the buffer switch to the hand-over, and
// spins on only where that saves at least kKeeperWorthUs and a hundredth of the period; it
// tries again every kKeeperRetrialCycles cycles, since a machine's load comes and goes. (A
// probe at start, waking a thread on an idle and on a kept processor, told nothing here: on
// the development machine it measured the two alike, while the spin shortened the cycles by
// 20 to 40 us.)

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

inline constexpr double kKeeperWorthUs = 10.0;
inline constexpr double kKeeperPeriodsPerSaving = 100.0;
// Auto's trial: kKeeperTrialBlocks blocks of kKeeperTrialBlockCycles cycles, with and without
// the spin in turn.
inline constexpr int kKeeperTrialBlockCycles = 16;
inline constexpr int kKeeperTrialBlocks = 4;
inline constexpr int kKeeperTrialCycles = kKeeperTrialBlocks * kKeeperTrialBlockCycles;
inline constexpr int kKeeperRetrialCycles = 4096;
// Auto's rule: whether cycles that took `keptNs` (median) with the spin and `idleNs` without
// it, at `periodNs`, make the spin worth its processor time.
bool keeperPays(int64_t keptNs, int64_t idleNs, int64_t periodNs);

// For the start-up line, e.g. "Processor keeper: on."
std::string describeKeeper(KeeperMode mode);

class ProcessorKeeper {
public:
    ProcessorKeeper() = default;
    ~ProcessorKeeper();
    ProcessorKeeper(const ProcessorKeeper&) = delete;
    ProcessorKeeper& operator=(const ProcessorKeeper&) = delete;

    // Starts the thread if the mode is not off, the machine has more than one processor and
    // it isn't running already; `periodNs` is the nominal period (0: not known yet). Not from
    // the cycle.
    void start(int64_t periodNs);
    // Ends the thread and forgets the cycles seen. Not from the cycle.
    void stop();
    // Takes effect at the next start().
    void setMode(KeeperMode mode) { mode_.store(mode); }
    KeeperMode mode() const { return mode_.load(); }
    // The nominal period from now on (any thread).
    void setPeriod(int64_t periodNs) { nominalPeriodNs_.store(periodNs, std::memory_order_relaxed); }
    // On or off, for benchmarks that compare.
    void setEnabled(bool enabled) { setMode(enabled ? KeeperMode::On : KeeperMode::Off); }
    bool running() const { return running_.load(); }
    // Auto: whether the keeper spins for cycle `cycle` (counting as cycleBegan does) by its
    // trial's plan or its last decision; on: always.
    bool spinsFor(uint64_t cycle) const;
    // Auto: the last trial's decision (false before the first), and the median cycle time
    // with and without the spin it found, ns.
    bool autoKeeps() const { return autoKeeps_.load(std::memory_order_relaxed); }
    int64_t trialKeptNs() const { return trialKeptNs_.load(std::memory_order_relaxed); }
    int64_t trialIdleNs() const { return trialIdleNs_.load(std::memory_order_relaxed); }

    // From the cycle: no lock, no system call. Cycle `cycle` (counting up) begins now.
    void cycleBegan(uint64_t cycle);
    // From whichever thread hands the output of `cycle` over; no lock, no system call.
    void cycleDone(uint64_t cycle);

private:
    void run();
    // Auto, on the keeper's thread: after a trial, what it found.
    void decide(uint64_t trialStart);

    std::atomic<KeeperMode> mode_{KeeperMode::Off};
    // Auto: the cycle after which the current trial began; its decision.
    std::atomic<uint64_t> trialStart_{0};
    std::atomic<bool> autoKeeps_{false};
    std::atomic<int64_t> trialKeptNs_{0};
    std::atomic<int64_t> trialIdleNs_{0};
    // How long each recent cycle took from its beginning to its hand-over, by cycle number.
    static constexpr int kTimes = 2 * kKeeperTrialCycles;
    std::atomic<uint64_t> timedCycle_[kTimes] = {};
    std::atomic<int64_t> cycleNs_[kTimes] = {};
    std::atomic<bool> stopping_{false};
    std::atomic<uint64_t> began_{0};
    std::atomic<uint64_t> done_{0};
    std::atomic<int64_t> beganAtNs_{0};
    std::atomic<int64_t> nominalPeriodNs_{0};
    std::atomic<int64_t> periodNs_{0};  // between the last two cycles' beginnings
    std::atomic<int32_t> cycleCpu_{-1};
    std::thread thread_;
    std::atomic<bool> running_{false};  // thread_ is running, for any thread to ask
};

}  // namespace zavo
