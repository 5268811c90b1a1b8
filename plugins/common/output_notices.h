#pragma once
// Which buffer switch the host's output-ready notices hand over, so that a device reads a
// half only once the host has finished writing it.
//
// The host gives one notice per cycle at most, and none for a cycle once the next switch
// call has returned. So a notice after a call returned, or from inside the call on the
// device's own thread, is that call's; one from another thread during the call may still be
// the previous cycle's, late, and counts only when the previous cycle's own notice has been
// seen (or a second one comes).

#include <atomic>
#include <cstdint>

namespace zavo::plugin {

class OutputNotices {
public:
    // Any thread, from the driver's outputReady(). Release: the device reads the half after
    // an acquiring load of the count.
    void take() {
        if (switching_ == this) fromInsideSwitch_ = true;
        count().fetch_add(1, std::memory_order_acq_rel);
    }

    // Device thread: at the start of a run, and around every switch call.
    void restart() {
        afterSwitch_ = count().load(std::memory_order_acquire);
        handedInSwitch_ = true;
    }
    void switchBegins() {
        before_ = count().load(std::memory_order_acquire);
        previousNoticed_ = handedInSwitch_ || before_ != afterSwitch_;
        fromInsideSwitch_ = false;
        switching_ = this;
    }
    void switchEnded() {
        switching_ = nullptr;
        afterSwitch_ = count().load(std::memory_order_acquire);
        handedInSwitch_ =
            fromInsideSwitch_ || afterSwitch_ - before_ >= (previousNoticed_ ? 1u : 2u);
    }

    // Device thread, after switchEnded(): whether the latest switch's half is the device's.
    bool handedOver() const {
        return handedInSwitch_ || count().load(std::memory_order_acquire) != afterSwitch_;
    }
    // The count when the latest switch call returned: any change of the word since is that
    // switch's notice (for a device that sleeps on the word as a futex).
    uint32_t afterSwitch() const { return afterSwitch_; }
    uint32_t* word() { return &word_; }

private:
    std::atomic_ref<uint32_t> count() const { return std::atomic_ref<uint32_t>(word_); }

    alignas(std::atomic_ref<uint32_t>::required_alignment) mutable uint32_t word_ = 0;
    // Device thread only (fromInsideSwitch_ is set by take() on that thread).
    uint32_t before_ = 0;
    uint32_t afterSwitch_ = 0;
    bool previousNoticed_ = true;
    bool handedInSwitch_ = true;
    bool fromInsideSwitch_ = false;
    static thread_local const OutputNotices* switching_;
};

}  // namespace zavo::plugin
