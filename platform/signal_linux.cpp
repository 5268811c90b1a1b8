#include <fcntl.h>
#include <linux/futex.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <thread>
#include <cerrno>
#include <climits>
#include <mutex>
#include <new>

#include "platform/object_names.h"
#include "platform/signal.h"
#include "platform/signal_failures.h"

// Event state word: 0 unset, 1 set, a process-shared futex at offset 0 of a one-page shm
// object. Other programs set and wait on the same word, so the protocol stays exactly
// "store 1 then FUTEX_WAKE all" / "CAS 1 -> 0, else sleep while 0".

namespace zavo {
namespace {

constexpr off_t kEventObjectSize = 4096;
constexpr uint32_t kUnset = 0;
constexpr uint32_t kSet = 1;
// WaitForMultipleObjects' limit, which the callers were written against.
constexpr int32_t kMaxWaitObjects = 64;
constexpr int32_t kFixedListSize = 8;

// ---- Handle table --------------------------------------------------------------------------
// Handle h lives in chunk c = bit_width(h + 63) - 7, which holds 64 << c entries, so 27
// chunk pointers cover every 32-bit handle and no chunk ever moves. Lookups only load two
// atomics; creating and closing take the mutex.

constexpr unsigned kFirstChunkBits = 6;
constexpr unsigned kChunkCount = 33 - kFirstChunkBits;

using Entry = std::atomic<uint32_t*>;

constinit std::atomic<Entry*> chunks[kChunkCount] = {};
constinit std::mutex tableLock;
constinit EventHandle lastHandle = kNoEvent;

struct Slot {
    unsigned chunk;
    uint64_t index;
};

inline Slot slotOf(EventHandle handle) {
    const uint64_t n = uint64_t{handle} + (uint64_t{1} << kFirstChunkBits) - 1;
    const auto chunk = static_cast<unsigned>(std::bit_width(n)) - (kFirstChunkBits + 1);
    return {chunk, n - (uint64_t{1} << (chunk + kFirstChunkBits))};
}

inline uint32_t* wordOf(EventHandle handle) {
    if (handle == kNoEvent) {
        return nullptr;
    }
    const Slot slot = slotOf(handle);
    Entry* entries = chunks[slot.chunk].load(std::memory_order_acquire);
    if (entries == nullptr) {
        return nullptr;
    }
    return entries[slot.index].load(std::memory_order_acquire);
}

EventHandle registerWord(uint32_t* word) {
    std::lock_guard lock(tableLock);
    if (lastHandle == UINT32_MAX) {
        return kNoEvent;
    }
    const EventHandle handle = lastHandle + 1;
    const Slot slot = slotOf(handle);
    Entry* entries = chunks[slot.chunk].load(std::memory_order_relaxed);
    if (entries == nullptr) {
        entries = new (std::nothrow) Entry[uint64_t{1} << (slot.chunk + kFirstChunkBits)]();
        if (entries == nullptr) {
            return kNoEvent;
        }
        chunks[slot.chunk].store(entries, std::memory_order_release);
    }
    entries[slot.index].store(word, std::memory_order_release);
    lastHandle = handle;
    return handle;
}

// ---- Event words ---------------------------------------------------------------------------
// Words are never unmapped: a thread that looked a handle up just before it was closed (a
// worker abandoned by WorkerThread::stop, say) may still sleep on the word, and a late
// set from another process must not fault it. A closed handle costs its page (named) or
// one cache line (unnamed).

// Unnamed events come from shared anonymous slabs, one cache line each, so that they still
// work across fork and don't cost one mapping apiece.
constexpr size_t kSlabSize = 64 * 1024;
constexpr size_t kCellSize = 64;
char* slabNext = nullptr;
char* slabEnd = nullptr;

uint32_t* allocateUnnamedWord() {
    std::lock_guard lock(tableLock);
    if (slabNext == slabEnd) {
        void* slab =
            mmap(nullptr, kSlabSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (slab == MAP_FAILED) {
            return nullptr;
        }
        slabNext = static_cast<char*>(slab);
        slabEnd = slabNext + kSlabSize;
    }
    auto* word = reinterpret_cast<uint32_t*>(slabNext);
    slabNext += kCellSize;
    return word;
}

int openNamedObject(const std::string& objectName) {
    const std::string path = kSharedDirectory + objectName;
    // Two rounds: the object may vanish between a failed exclusive create and the open.
    for (int round = 0; round < 2; ++round) {
        int fd = openSharedObject(path, O_RDWR | O_CREAT | O_EXCL);
        if (fd >= 0) {
            // Whatever the umask left, the object grants exactly owner read-write.
            if (fchmod(fd, 0600) != 0 || ftruncate(fd, kEventObjectSize) != 0) {
                close(fd);
                shm_unlink(objectName.c_str());
                return -1;
            }
            return fd;
        }
        if (errno != EEXIST) {
            return -1;
        }
        fd = openSharedObject(path, O_RDWR);
        if (fd < 0) {
            if (errno == ENOENT) {
                continue;
            }
            return -1;
        }
        struct stat st {};
        // A creator that has not sized the object yet is overtaken: the ftruncate is
        // idempotent and zero-fills.
        if (fstat(fd, &st) != 0 ||
            (st.st_size < kEventObjectSize && ftruncate(fd, kEventObjectSize) != 0)) {
            close(fd);
            return -1;
        }
        return fd;
    }
    return -1;
}

uint32_t* openNamedWord(std::string_view name) {
    const auto objectName = eventObjectName(name);
    if (!objectName) {
        return nullptr;
    }
    const int fd = openNamedObject(*objectName);
    if (fd < 0) {
        return nullptr;
    }
    void* page = mmap(nullptr, kEventObjectSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return page == MAP_FAILED ? nullptr : static_cast<uint32_t*>(page);
}

// ---- Waiting -------------------------------------------------------------------------------

using Outcome = WaitResult;
enum class Probe { Consumed, Unset };

inline Probe tryConsume(uint32_t* word) {
    std::atomic_ref<uint32_t> state(*word);
    uint32_t value = state.load(std::memory_order_relaxed);
    if (value == kSet && state.compare_exchange_strong(value, kUnset, std::memory_order_acquire,
                                                       std::memory_order_relaxed)) {
        return Probe::Consumed;
    }
    if (value != kUnset && value != kSet) {
        // Anything but 0 or 1 was written by a foreign hand: sleeping on it would spin, and
        // failing every wait would stop whoever waits for good. Back to unset; the waiter
        // only counts it, a later flush tells it.
        if (state.compare_exchange_strong(value, kUnset, std::memory_order_relaxed)) {
            countSignalFailure(SignalFailure::SpoiltWord);
        }
    }
    return Probe::Unset;
}

// Absolute CLOCK_MONOTONIC deadline, computed only once a wait has to sleep.
class Deadline {
public:
    explicit Deadline(int32_t timeoutMs) : timeoutMs_(timeoutMs) {}
    // A deadline given as a point in time (steady_clock is CLOCK_MONOTONIC here).
    explicit Deadline(std::chrono::steady_clock::time_point at) : timeoutMs_(1), computed_(true) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch())
                            .count();
        at_.tv_sec = static_cast<time_t>(ns / 1000000000);
        at_.tv_nsec = static_cast<long>(ns % 1000000000);
        if (at_.tv_nsec < 0) {
            at_.tv_sec -= 1;
            at_.tv_nsec += 1000000000L;
        }
    }
    bool immediate() const { return timeoutMs_ == 0; }
    // nullptr for no limit.
    const timespec* at() {
        if (timeoutMs_ < 0) {
            return nullptr;
        }
        if (!computed_) {
            clock_gettime(CLOCK_MONOTONIC, &at_);
            at_.tv_sec += timeoutMs_ / 1000;
            at_.tv_nsec += static_cast<long>(timeoutMs_ % 1000) * 1000000L;
            if (at_.tv_nsec >= 1000000000L) {
                at_.tv_sec += 1;
                at_.tv_nsec -= 1000000000L;
            }
            computed_ = true;
        }
        return &at_;
    }

private:
    int32_t timeoutMs_;
    bool computed_ = false;
    timespec at_{};
};

bool reached(const timespec& deadline) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec > deadline.tv_sec ||
           (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec);
}

Outcome waitOne(uint32_t* word, Deadline deadline) {
    for (;;) {
        const Probe probe = tryConsume(word);
        if (probe == Probe::Consumed) {
            return Outcome::Signalled;
        }
        if (deadline.immediate()) {
            return Outcome::TimedOut;
        }
        // FUTEX_WAIT_BITSET takes an absolute CLOCK_MONOTONIC time, so wake-ups that find
        // the event taken by another waiter don't stretch the time-out.
        if (syscall(SYS_futex, word, FUTEX_WAIT_BITSET, kUnset, deadline.at(), nullptr,
                    FUTEX_BITSET_MATCH_ANY) == 0 ||
            errno == EAGAIN || errno == EINTR) {
            continue;
        }
        return errno == ETIMEDOUT ? Outcome::TimedOut : Outcome::Failed;
    }
}

// futex_waitv arrived in Linux 5.16. Without it, wait-for-any polls every 200 us: slower to
// react, but the same semantics.
std::atomic<bool> waitvMissing{false};
constexpr long kPollNs = 200000;

bool pollPause(Deadline& deadline) {
    const timespec* at = deadline.at();
    if (at != nullptr && reached(*at)) {
        return false;
    }
    timespec pause{0, kPollNs};
    clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
    return true;
}

Outcome waitAny(futex_waitv* list, int32_t total, Deadline deadline) {
    for (;;) {
        for (int32_t i = 0; i < total; ++i) {
            const Probe probe = tryConsume(reinterpret_cast<uint32_t*>(list[i].uaddr));
            if (probe == Probe::Consumed) {
                return Outcome::Signalled;
            }
        }
        if (deadline.immediate()) {
            return Outcome::TimedOut;
        }
        if (waitvMissing.load(std::memory_order_relaxed)) {
            if (!pollPause(deadline)) {
                return Outcome::TimedOut;
            }
            continue;
        }
        if (syscall(SYS_futex_waitv, list, total, 0, deadline.at(), CLOCK_MONOTONIC) >= 0 ||
            errno == EAGAIN || errno == EINTR) {
            continue;
        }
        if (errno == ETIMEDOUT) {
            return Outcome::TimedOut;
        }
        if (errno == ENOSYS) {
            waitvMissing.store(true, std::memory_order_relaxed);
            continue;
        }
        return Outcome::Failed;
    }
}

bool fillList(futex_waitv* list, uint32_t* own, const Signal* others, int32_t count) {
    list[0] = {kUnset, reinterpret_cast<uintptr_t>(own), FUTEX_32, 0};
    for (int32_t i = 0; i < count; ++i) {
        uint32_t* word = wordOf(others[i].handle());
        if (word == nullptr) {
            return false;
        }
        list[i + 1] = {kUnset, reinterpret_cast<uintptr_t>(word), FUTEX_32, 0};
    }
    return true;
}

Outcome finish(Outcome outcome, SignalFailure failure) {
    if (outcome == Outcome::Failed) {
        countSignalFailure(failure);
    }
    return outcome;
}

}  // namespace

Signal::Signal(std::string_view name) : event_(createEvent(name)) {}

Signal::~Signal() {
    closeEvent(event_);
}

bool Signal::create(std::string_view name) {
    closeEvent(event_);
    event_ = createEvent(name);
    return event_ != kNoEvent;
}

bool Signal::signal() {
    return signal(event_);
}

EventHandle Signal::createEvent(std::string_view name) {
    uint32_t* word = name.empty() ? allocateUnnamedWord() : openNamedWord(name);
    return word == nullptr ? kNoEvent : registerWord(word);
}

void Signal::closeEvent(EventHandle handle) {
    if (handle == kNoEvent) {
        return;
    }
    std::lock_guard lock(tableLock);
    const Slot slot = slotOf(handle);
    Entry* entries = chunks[slot.chunk].load(std::memory_order_relaxed);
    if (entries != nullptr) {
        entries[slot.index].store(nullptr, std::memory_order_release);
    }
}

const void* Signal::stateWord(EventHandle handle) {
    return wordOf(handle);
}

bool Signal::takeBack(EventHandle handle) {
    uint32_t* word = wordOf(handle);
    return word != nullptr &&
           std::atomic_ref<uint32_t>(*word).exchange(0, std::memory_order_acq_rel) != 0;
}

bool Signal::signal(EventHandle handle) {
    uint32_t* word = wordOf(handle);
    if (word == nullptr) {
        return false;
    }
    // A word that was set already needs no wake: whoever set it woke the sleepers then, and
    // nobody sleeps on a set word. In a burst of replies this saves a system call each.
    if (std::atomic_ref<uint32_t>(*word).exchange(kSet, std::memory_order_acq_rel) == kSet) {
        return true;
    }
    if (syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0) < 0) {
        countSignalFailure(SignalFailure::Set, errno);
        return false;
    }
    return true;
}

namespace {

Outcome waitFor(uint32_t* own, Deadline deadline, Signal* others, int32_t count,
                SignalFailure& failure) {
    if (count <= 0 || others == nullptr) {
        failure = SignalFailure::Wait;
        return waitOne(own, deadline);
    }
    if (count < kFixedListSize) {
        failure = SignalFailure::WaitShortList;
        futex_waitv list[kFixedListSize];
        if (!fillList(list, own, others, count)) {
            return Outcome::Failed;
        }
        return waitAny(list, count + 1, deadline);
    }
    failure = SignalFailure::WaitLongList;
    if (count >= kMaxWaitObjects) {
        return Outcome::Failed;
    }
    auto* list = new (std::nothrow) futex_waitv[count + 1];
    if (list == nullptr || !fillList(list, own, others, count)) {
        delete[] list;
        return Outcome::Failed;
    }
    const Outcome outcome = waitAny(list, count + 1, deadline);
    delete[] list;
    return outcome;
}

// One wait on a handle's word (and others'), with its failure counted.
Outcome waitOn(EventHandle handle, Deadline deadline, Signal* others, int32_t count) {
    uint32_t* own = wordOf(handle);
    if (own == nullptr) {
        return Outcome::Failed;
    }
    SignalFailure failure = SignalFailure::Wait;
    const Outcome outcome = waitFor(own, deadline, others, count, failure);
    return finish(outcome, failure);
}

}  // namespace

WaitResult Signal::signalAndWait(EventHandle handle, int32_t timeoutMs, Signal* others,
                                 int32_t count) {
    return waitOn(handle, Deadline(timeoutMs), others, count);
}

WaitResult Signal::signalAndWait(int32_t timeoutMs, Signal* others, int32_t count) {
    return signalAndWait(event_, timeoutMs, others, count);
}

WaitResult Signal::signalAndWait(std::chrono::steady_clock::time_point deadline, Signal* others,
                                 int32_t count) {
    return waitOn(event_, Deadline(deadline), others, count);
}

bool Signal::waitOrPause(EventHandle handle, int32_t timeoutMs) {
    const WaitResult result = signalAndWait(handle, timeoutMs);
    if (result == WaitResult::Failed && timeoutMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMs));
    return result == WaitResult::Signalled;
}

}  // namespace zavo
