/*
 * Forks count_ children that share an anonymous mapping. round sets each child's request word,
 * waits on the reply word until the shared counter reaches count_, and returns the elapsed time.
 * Each child waits on its own request word, adds one to the counter and sets reply. The destructor
 * sets quit before waking the children, so each exits on its next wake.
 */
#include "bench/support/raw_fanout.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "bench/support/timing.h"
#include "platform/thread_priority.h"

namespace zavo::bench {

RawFanout::RawFanout(int processes) : count_(processes) {
    void* area =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    // The mapping stays shared across fork, and Shared{} zeroes every word before any child
    // starts.
    shared_ = new (area) Shared{};
    for (int i = 0; i < count_; ++i) {
        const pid_t pid = fork();
        // child never returns, so only the parent records pids.
        if (pid == 0) child(i);
        children_.push_back(pid);
    }
}

RawFanout::~RawFanout() {
    std::atomic_ref<uint32_t>(shared_->quit.value).store(1);
    for (int i = 0; i < count_; ++i) rawSet(&shared_->request[i].value);
    for (pid_t pid : children_) waitpid(pid, nullptr, 0);
    munmap(shared_, sizeof(Shared));
}

int64_t RawFanout::round() {
    timeCritical_.hold();
    const int64_t start = monotonicNs();
    std::atomic_ref<uint32_t> counter(shared_->counter.value);
    for (int i = 0; i < count_; ++i) rawSet(&shared_->request[i].value);
    // Every child sets the same auto-reset reply word, so one wake can stand for several answers.
    // The counter, not the wake, decides when all have answered.
    while (counter.load(std::memory_order_acquire) < static_cast<uint32_t>(count_))
        rawWait(&shared_->reply.value);
    const int64_t end = monotonicNs();
    // Every child has added exactly once, so subtracting count_ brings the counter back to zero. A
    // reply left set by a late child only makes the next round's first wait return at once, and
    // the counter check absorbs that.
    counter.fetch_sub(static_cast<uint32_t>(count_), std::memory_order_relaxed);
    return end - start;
}

void RawFanout::child(int index) {
    setCurrentThreadPriority(kPriorityTimeCritical);
    std::atomic_ref<uint32_t> counter(shared_->counter.value);
    std::atomic_ref<uint32_t> quit(shared_->quit.value);
    for (;;) {
        rawWait(&shared_->request[index].value);
        // quit is checked after each wake, so the destructor's wake makes the child exit instead
        // of answering.
        if (quit.load() != 0) _exit(0);
        counter.fetch_add(1, std::memory_order_acq_rel);
        rawSet(&shared_->reply.value);
    }
}

}  // namespace zavo::bench
