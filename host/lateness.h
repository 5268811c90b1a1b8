#pragma once
// Which clients the cycle no longer waits for, as a value type: every change is a named step
// that returns the next value, and the owner publishes it with a compare-and-swap, so that
// the thread that gives a cycle up and the threads that take replies agree without a lock.
//
//   bits 2i, 2i+1   the deadlines slot i missed in a row, 0 to kLateAfterMisses
//   bit 32 + i      slot i is late (its count reached kLateAfterMisses), kept beside the
//                   counts so that the cycle reads the late slots in one step
//
// A slot that has missed kLateAfterMisses in a row is late: it is still woken, but a cycle
// is handed over without waiting for it. A reply of it that comes in time makes it one the
// cycle waits for again.

#include <atomic>
#include <bit>
#include <cstdint>

namespace zavo {

// Misses in a row after which a client is no longer waited for.
inline constexpr int kLateAfterMisses = 3;

class Lateness {
public:
    constexpr Lateness() = default;
    constexpr explicit Lateness(uint64_t word) : word_(word) {}
    constexpr uint64_t word() const { return word_; }

    constexpr int missesInRow(int slot) const { return static_cast<int>((word_ >> (2 * slot)) & 3); }
    // Slots that missed kLateAfterMisses deadlines in a row (bit i: slot i).
    constexpr uint32_t late() const { return static_cast<uint32_t>(word_ >> kLateShift) & 0xFFFFu; }

    // Each of `slots` missed its cycle's deadline; a late slot stays late.
    constexpr Lateness missed(uint32_t slots) const {
        uint64_t word = word_;
        for (uint32_t bits = slots & 0xFFFFu; bits != 0; bits &= bits - 1) {
            const int slot = std::countr_zero(bits);
            const uint64_t count = (word >> (2 * slot)) & 3;
            if (count >= kLateAfterMisses) continue;
            word += uint64_t{1} << (2 * slot);
            if (count + 1 == kLateAfterMisses) word |= uint64_t{1} << (kLateShift + slot);
        }
        return Lateness(word);
    }
    // `slot` answered in time, or its client has gone: its count starts anew.
    constexpr Lateness inTime(int slot) const {
        return Lateness(word_ & ~(uint64_t{3} << (2 * slot)) & ~(uint64_t{1} << (kLateShift + slot)));
    }

    friend constexpr bool operator==(Lateness, Lateness) = default;

private:
    static_assert(kLateAfterMisses <= 3, "two bits per slot");
    static constexpr int kLateShift = 32;
    uint64_t word_ = 0;
};

// The lateness as the cycle's threads share it, and how often each slot became late (for the
// request loop's log).
class SharedLateness {
public:
    static constexpr int kSlots = 16;

    Lateness load() const { return Lateness(word_.load(std::memory_order_acquire)); }
    uint32_t late() const { return load().late(); }
    // Times slot `index` became late.
    uint32_t episodes(int index) const { return episodes_[index].load(std::memory_order_acquire); }

    // The collecting thread: `slots` missed their cycle.
    void countMisses(uint32_t slots) {
        if (slots == 0) return;
        uint64_t word = word_.load(std::memory_order_acquire);
        while (!word_.compare_exchange_weak(word, Lateness(word).missed(slots).word(),
                                            std::memory_order_acq_rel, std::memory_order_acquire)) {
        }
        const uint32_t became = Lateness(word).missed(slots).late() & ~Lateness(word).late();
        for (uint32_t bits = became; bits != 0; bits &= bits - 1)
            episodes_[std::countr_zero(bits)].fetch_add(1, std::memory_order_release);
    }
    // Any cycle thread, for every reply in time: nothing to write when the slot missed none.
    void markInTime(int index) {
        uint64_t word = word_.load(std::memory_order_acquire);
        while (Lateness(word).missesInRow(index) != 0 &&
               !word_.compare_exchange_weak(word, Lateness(word).inTime(index).word(),
                                            std::memory_order_acq_rel, std::memory_order_acquire)) {
        }
    }
    // A run ends: nothing it counted carries into the next.
    void clear() { word_.store(0, std::memory_order_release); }

private:
    std::atomic<uint64_t> word_{0};
    std::atomic<uint32_t> episodes_[kSlots] = {};
};

}  // namespace zavo
