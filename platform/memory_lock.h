#pragma once
// Keeps memory that a time-critical thread touches in RAM (mlock): none of it is paged out,
// and none is faulted in while that thread runs, since locking brings every page in first.
// Without CAP_IPC_LOCK a process may lock no more than RLIMIT_MEMLOCK in all; the ranges are
// locked in the order they were added, the most important first, until one would pass that
// limit, and the rest stay as they are.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zavo {

struct MemoryLockReport {
    size_t wantedBytes = 0;  // whole pages of every range added, each page counted once
    size_t lockedBytes = 0;  // of those, locked
    int error = 0;           // errno of the refusal that stopped the locking; 0: none
    bool complete() const { return lockedBytes == wantedBytes; }
};

class MemoryLock {
public:
    MemoryLock() = default;
    // Unlocks what is locked.
    ~MemoryLock();
    MemoryLock(const MemoryLock&) = delete;
    MemoryLock& operator=(const MemoryLock&) = delete;

    // [start, start + bytes) is to be locked by the next lock(); no system call.
    void add(const void* start, size_t bytes);
    // Locks the ranges added since the last unlock(), in their order, each page once. Call
    // it once per unlock().
    MemoryLockReport lock();
    // Unlocks every range locked and forgets the ones added.
    void unlock();
    // What the last lock() did (all zero after unlock()).
    const MemoryLockReport& report() const { return report_; }

private:
    struct Pages {
        uintptr_t begin, end;  // page-aligned
    };
    std::vector<Pages> wanted_;
    std::vector<Pages> locked_;
    MemoryLockReport report_;
};

// What this process may lock: unlimited with CAP_IPC_LOCK or an unlimited RLIMIT_MEMLOCK,
// else the soft limit (bytes). `works`: a page of fresh memory could be locked (and was
// unlocked again).
struct MemoryLockFacts {
    bool works = false;
    bool unlimited = false;
    int64_t limitBytes = 0;
};
MemoryLockFacts probeMemoryLock();

}  // namespace zavo
