/*
 * MemoryLock on Linux: add rounds each range out to whole pages, lock splits the ranges into
 * pieces that no earlier range covered and mlocks them in order until one is refused, and unlock
 * munlocks just the pieces that succeeded. probeMemoryLock reads RLIMIT_MEMLOCK and the effective
 * capabilities, then tries mlock on one fresh page.
 */
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <map>

#include "platform/memory_lock.h"

namespace zavo {
namespace {

uintptr_t pageSize() {
    static const auto size = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
    return size;
}

bool haveCapability(int capability) {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2]{};
    if (syscall(SYS_capget, &header, data) != 0) return false;
    // Version 3 sets are two 32-bit words: capability 40, say, is bit 8 of data[1].
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}

}  // namespace

MemoryLock::~MemoryLock() {
    unlock();
}

void MemoryLock::add(const void* start, size_t bytes) {
    if (start == nullptr || bytes == 0) return;
    const uintptr_t page = pageSize();
    const auto address = reinterpret_cast<uintptr_t>(start);
    // Begin rounds down, end rounds up: with 4096-byte pages, 5000 bytes at 0x1800 cover 0x1000 to
    // 0x3000.
    wanted_.push_back({address & ~(page - 1), (address + bytes + page - 1) & ~(page - 1)});
}

MemoryLockReport MemoryLock::lock() {
    report_ = {};
    // Each page once, in the order asked: of every range, the pieces that no earlier one
    // covers. `covered` maps the beginning of each covered stretch to its end.
    std::map<uintptr_t, uintptr_t> covered;
    std::vector<Pages> pieces;
    for (const Pages& range : wanted_) {
        uintptr_t from = range.begin;
        auto next = covered.upper_bound(from);
        // A stretch starting at or before `from` that reaches past it moves `from` to its end.
        if (next != covered.begin() && std::prev(next)->second > from) from = std::prev(next)->second;
        while (from < range.end) {
            const uintptr_t to = next == covered.end() ? range.end : std::min(range.end, next->first);
            if (to > from) pieces.push_back({from, to});
            if (next == covered.end()) break;
            // Skips over the stretch `next`; the gap before it has just been emitted.
            from = std::max(from, next->second);
            ++next;
        }
        // The range is covered now, joined with the stretches it meets.
        uintptr_t begin = range.begin, end = range.end;
        auto first = covered.upper_bound(begin);
        // Uses >= rather than >, so a stretch ending exactly at `begin` is merged too.
        if (first != covered.begin() && std::prev(first)->second >= begin) --first;
        auto last = first;
        while (last != covered.end() && last->first <= end) {
            begin = std::min(begin, last->first);
            end = std::max(end, last->second);
            ++last;
        }
        covered.erase(first, last);
        covered[begin] = end;
    }
    for (const Pages& p : pieces) report_.wantedBytes += p.end - p.begin;
    for (const Pages& p : pieces) {
        // Stops at the first refusal; the pieces after it stay unlocked but remain in wantedBytes,
        // so complete() is false.
        if (mlock(reinterpret_cast<const void*>(p.begin), p.end - p.begin) != 0) {
            report_.error = errno;
            break;
        }
        locked_.push_back(p);
        report_.lockedBytes += p.end - p.begin;
    }
    return report_;
}

void MemoryLock::unlock() {
    for (const Pages& p : locked_) munlock(reinterpret_cast<const void*>(p.begin), p.end - p.begin);
    locked_.clear();
    wanted_.clear();
    report_ = {};
}

MemoryLockFacts probeMemoryLock() {
    MemoryLockFacts facts;
    rlimit limit{};
    if (getrlimit(RLIMIT_MEMLOCK, &limit) == 0) {
        facts.unlimited = limit.rlim_cur == RLIM_INFINITY;
        if (!facts.unlimited) facts.limitBytes = static_cast<int64_t>(limit.rlim_cur);
    }
    // The capability lifts the limit, though limitBytes keeps the soft value read above.
    if (haveCapability(CAP_IPC_LOCK)) facts.unlimited = true;
    const size_t page = pageSize();
    void* scratch = mmap(nullptr, page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (scratch != MAP_FAILED) {
        // munmap drops the test lock along with the page.
        facts.works = mlock(scratch, page) == 0;
        munmap(scratch, page);
    }
    return facts;
}

}  // namespace zavo
