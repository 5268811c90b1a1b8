#pragma once
// The buffer cycle in one 64-bit word, so that the thread that begins a cycle and the thread
// that collects the replies agree without a lock. A value type: every change is a named
// step that returns the next word (or nothing when the step does not apply), and the owner
// publishes it with a compare-and-swap.
//
//   bits  0-15  awaited: woken slots whose reply may still be taken for this cycle
//   bits 16-31  late: among the woken slots, those the cycle does not wait for
//   bit  32     handed over: this cycle's output has gone (or is going) to the driver
//   bit  33     handing over: the conversion and notice are under way
//   bit  34     the accumulator set a collection under way mixes into
//   bit  35     a collection under way
//   bit  36     the cycle woke a slot that is not late
//   bit  37     the hand-over under way has written its half and is giving its notice
//   bits 38-63  the cycle's number (wraps; only ever compared for equality)
//
// Cycle g mixes into accumulator set g & 1: the next cycle's first replies copy over what
// their set holds, and a collection still mixing into cycle g's set never has it taken over
// by cycle g + 1.

#include <atomic>
#include <cstdint>
#include <optional>

namespace zavo {

class CycleState {
public:
    constexpr CycleState() = default;
    constexpr explicit CycleState(uint64_t word) : word_(word) {}
    constexpr uint64_t word() const { return word_; }

    constexpr uint32_t number() const { return static_cast<uint32_t>(word_ >> kNumberShift); }
    // The accumulator set of this cycle.
    constexpr int set() const { return static_cast<int>(number() & 1); }
    constexpr uint32_t awaited() const { return static_cast<uint32_t>(word_ & kSlots); }
    constexpr uint32_t late() const {
        return static_cast<uint32_t>((word_ >> kLateShift) & kSlots);
    }
    // The replies the cycle still waits for before it is handed over. When every woken slot
    // is late, the cycle waits for them (until its deadline): a client alone must be able to
    // come back.
    constexpr uint32_t waitedFor() const {
        const uint32_t inTime = awaited() & ~late();
        return (word_ & kWokeInTime) != 0 ? inTime : awaited();
    }
    constexpr bool complete() const { return waitedFor() == 0; }
    constexpr bool handedOver() const { return (word_ & kHandedOver) != 0; }
    constexpr bool handingOver() const { return (word_ & kHandingOver) != 0; }
    constexpr bool noticing() const { return (word_ & kNoticing) != 0; }
    constexpr bool collecting() const { return (word_ & kCollecting) != 0; }
    constexpr int collectingSet() const { return (word_ & kCollectingSet) != 0 ? 1 : 0; }

    // Whether the next cycle may mix into its accumulator set, whose first replies copy over
    // what it holds: not while a collection two cycles late still mixes into that set.
    constexpr bool nextMayMix() const {
        return !collecting() || collectingSet() != static_cast<int>((number() + 1) & 1);
    }

    // The next cycle began, waking `woken`, of which `lateSlots` are not waited for. When
    // it may not mix (see nextMayMix) it takes no reply and hands nothing over. A collection
    // or hand-over of the previous cycle may still be under way: those bits stay.
    constexpr CycleState began(uint32_t woken, uint32_t lateSlots, bool mixing = true) const {
        const uint64_t next = static_cast<uint64_t>(number() + 1) & kNumberMask;
        const uint64_t kept = word_ & (kCollecting | kCollectingSet | kHandingOver | kNoticing);
        if (!mixing) return CycleState((next << kNumberShift) | kept | kHandedOver);
        const uint32_t late = lateSlots & woken & kSlots;
        const uint64_t inTime = (woken & ~late & kSlots) != 0 ? kWokeInTime : 0;
        return CycleState((next << kNumberShift) | kept | inTime | (uint64_t{late} << kLateShift) |
                          (woken & kSlots));
    }
    // The reply of `slot` is taken for cycle `number`: nothing when that is not the current
    // cycle, the reply is not awaited (late, or taken already) or the output has gone.
    constexpr std::optional<CycleState> tookReply(int slot, uint32_t cycle) const {
        const uint64_t bit = uint64_t{1} << slot;
        if (number() != cycle || (word_ & bit) == 0 || handedOver()) return std::nullopt;
        return CycleState(collectingFor((word_ & ~bit) & ~(bit << kLateShift)));
    }
    // The cycle's deadline passed (or the cycle is cut): what came is handed over, nothing
    // more is taken.
    constexpr std::optional<CycleState> gaveUp(uint32_t cycle) const {
        if (number() != cycle || handedOver()) return std::nullopt;
        return CycleState(collectingFor(word_ & ~kSlots & ~(kSlots << kLateShift)));
    }
    constexpr CycleState collectionEnded() const { return CycleState(word_ & ~kCollecting); }
    // The hand-over of cycle `number` begins, unless the next cycle has begun (the half it
    // exchanges is the host's to write only until then) or it has begun already.
    constexpr std::optional<CycleState> handOverBegan(uint32_t cycle) const {
        if (number() != cycle || handedOver()) return std::nullopt;
        return CycleState(word_ | kHandedOver | kHandingOver);
    }
    constexpr CycleState noticeBegan() const { return CycleState(word_ | kNoticing); }
    constexpr CycleState handOverEnded() const {
        return CycleState(word_ & ~(kHandingOver | kNoticing));
    }
    // The previous cycle's hand-over had not come to its notice when cycle `number`'s switch
    // had to return: the driver will take that notice for this cycle's and read this half,
    // so nothing may write it any more. Nothing is taken or handed over; what is under way
    // stays.
    constexpr std::optional<CycleState> forgone(uint32_t cycle) const {
        if (number() != cycle || handedOver()) return std::nullopt;
        const uint64_t kept = word_ & ((kNumberMask << kNumberShift) | kCollecting |
                                       kCollectingSet | kHandingOver | kNoticing);
        return CycleState(kept | kHandedOver);
    }
    // Streaming ended: nothing awaited survives into the next run, and nothing hands the
    // last cycle over any more.
    constexpr CycleState quiesced() const {
        return CycleState((word_ & (kNumberMask << kNumberShift)) | kHandedOver);
    }

    friend constexpr bool operator==(CycleState, CycleState) = default;

private:
    static constexpr uint64_t kSlots = 0xFFFF;
    static constexpr int kLateShift = 16;
    static constexpr uint64_t kHandedOver = uint64_t{1} << 32;
    static constexpr uint64_t kHandingOver = uint64_t{1} << 33;
    static constexpr uint64_t kCollectingSet = uint64_t{1} << 34;
    static constexpr uint64_t kCollecting = uint64_t{1} << 35;
    static constexpr uint64_t kWokeInTime = uint64_t{1} << 36;
    static constexpr uint64_t kNoticing = uint64_t{1} << 37;
    static constexpr int kNumberShift = 38;
    static constexpr uint64_t kNumberMask = (uint64_t{1} << (64 - kNumberShift)) - 1;

    // A collection under way mixing into this cycle's set.
    constexpr uint64_t collectingFor(uint64_t word) const {
        return (word & ~kCollectingSet) | kCollecting | (set() != 0 ? kCollectingSet : 0);
    }

    uint64_t word_ = 0;
};

// The cycle word as the threads share it.
class SharedCycle {
public:
    CycleState load() const { return CycleState(word_.load(std::memory_order_acquire)); }
    // Applies `step` (CycleState -> std::optional<CycleState>) until it applies to the word
    // as it is; returns the state it applied to, or nothing when it does not apply.
    template <class Step>
    std::optional<CycleState> apply(Step step) {
        uint64_t word = word_.load(std::memory_order_acquire);
        for (;;) {
            const std::optional<CycleState> next = step(CycleState(word));
            if (!next) return std::nullopt;
            if (word_.compare_exchange_weak(word, next->word(), std::memory_order_acq_rel,
                                            std::memory_order_acquire))
                return CycleState(word);
        }
    }
    // Steps that only clear a bit, taken with one atomic AND: what they keep of a full word.
    void endCollection() {
        word_.fetch_and(CycleState(~uint64_t{0}).collectionEnded().word(), std::memory_order_release);
    }
    void beginNotice() {
        word_.fetch_or(CycleState().noticeBegan().word(), std::memory_order_release);
    }
    void endHandOver() {
        word_.fetch_and(CycleState(~uint64_t{0}).handOverEnded().word(), std::memory_order_release);
    }

private:
    std::atomic<uint64_t> word_{0};
};

// A collection under way (a reply taken, or a cycle given up): ends with the scope.
class Collection {
public:
    explicit Collection(SharedCycle& cycle) : cycle_(cycle) {}
    ~Collection() { cycle_.endCollection(); }
    Collection(const Collection&) = delete;
    Collection& operator=(const Collection&) = delete;

private:
    SharedCycle& cycle_;
};

}  // namespace zavo
