#pragma once
// Which cycle a client's next reply answers, as a value type: every change is a named step
// that returns the next value, published with a compare-and-swap by the cycle's threads.
//
// A client takes a process request (the wait's compare-and-swap), writes its output for the
// half in bufferIndex and replies: one reply per request taken, in order. At the start of
// the next cycle the server looks at its previous request: still set, the client has not
// taken it, and the server takes it back (the client answers the newest request only);
// taken, the client owes the reply to that cycle. A reply that comes while an earlier
// cycle's reply is owed answers that cycle, whose output is gone: it is not mixed into the
// current one. While a reply is owed the server holds the client's next request back and
// sets it once the owed reply is in: the two replies never meet in the one `outputReady`
// flag, where they could not be told apart.
//
//   bits 2i, 2i+1   slot i: 0 even; 1 owes the reply to an earlier cycle; 2 ahead: its reply
//                   to the current request came before the request was counted as taken

#include <atomic>
#include <bit>
#include <cstdint>

namespace zavo {

class ReplyLedger {
public:
    constexpr ReplyLedger() = default;
    constexpr explicit ReplyLedger(uint32_t word) : word_(word) {}
    constexpr uint32_t word() const { return word_; }

    // The next reply of `slot` answers an earlier cycle than the current one.
    constexpr bool owesEarlier(int slot) const { return stateOf(slot) == kOwes; }

    // The requests of `slots` of the previous cycle were taken. A client that answered
    // ahead is even; one that owed still owes (a client that takes requests and never
    // answers owes one reply, not a count of them).
    constexpr ReplyLedger requestsTaken(uint32_t slots) const {
        uint32_t word = word_;
        for (uint32_t bits = slots & 0xFFFFu; bits != 0; bits &= bits - 1) {
            const int slot = std::countr_zero(bits);
            const uint32_t state = stateOf(word, slot);
            word = withState(word, slot, state == kAhead ? kEven : kOwes);
        }
        return ReplyLedger(word);
    }
    // A reply of `slot` came. A second reply to one request is as ahead as the first.
    constexpr ReplyLedger replied(int slot) const {
        const uint32_t state = stateOf(slot);
        return ReplyLedger(withState(word_, slot, state == kOwes ? kEven : kAhead));
    }
    // The slots' clients have gone: the next client of each starts even.
    constexpr ReplyLedger forgot(uint32_t slots) const {
        uint32_t word = word_;
        for (uint32_t bits = slots & 0xFFFFu; bits != 0; bits &= bits - 1)
            word = withState(word, std::countr_zero(bits), kEven);
        return ReplyLedger(word);
    }

    friend constexpr bool operator==(ReplyLedger, ReplyLedger) = default;

private:
    static constexpr uint32_t kEven = 0;
    static constexpr uint32_t kOwes = 1;
    static constexpr uint32_t kAhead = 2;

    static constexpr uint32_t stateOf(uint32_t word, int slot) { return (word >> (2 * slot)) & 3; }
    constexpr uint32_t stateOf(int slot) const { return stateOf(word_, slot); }
    static constexpr uint32_t withState(uint32_t word, int slot, uint32_t state) {
        return (word & ~(3u << (2 * slot))) | (state << (2 * slot));
    }

    uint32_t word_ = 0;
};

// The ledger as the cycle's threads share it: the driver's thread counts the requests taken
// before it publishes a cycle, the collecting thread books each reply.
class SharedReplyLedger {
public:
    ReplyLedger load() const { return ReplyLedger(word_.load(std::memory_order_acquire)); }
    void requestsTaken(uint32_t slots) {
        if (slots != 0) apply([&](ReplyLedger l) { return l.requestsTaken(slots); });
    }
    // Books a reply of `slot`; true when it answers an earlier cycle than the current one.
    bool replyAnswersEarlier(int slot) {
        return apply([&](ReplyLedger l) { return l.replied(slot); }).owesEarlier(slot);
    }
    void forget(uint32_t slots) {
        if (slots != 0) apply([&](ReplyLedger l) { return l.forgot(slots); });
    }

private:
    // Returns the value the step was applied to.
    template <class Step>
    ReplyLedger apply(Step step) {
        uint32_t word = word_.load(std::memory_order_acquire);
        while (!word_.compare_exchange_weak(word, step(ReplyLedger(word)).word(),
                                            std::memory_order_acq_rel, std::memory_order_acquire)) {
        }
        return ReplyLedger(word);
    }

    std::atomic<uint32_t> word_{0};
};

}  // namespace zavo
