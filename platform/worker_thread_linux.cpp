#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "platform/thread_priority.h"
#include "platform/thread_priority_internal.h"
#include "platform/worker_thread.h"

namespace zavo {

static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is kept in thread_");

namespace {

constexpr intptr_t kThreadExitCode = 4321;
constexpr time_t kStopWaitSeconds = 5;

// Joins within kStopWaitSeconds. The monotonic clock keeps a clock change from stretching
// the wait; ThreadSanitizer only knows the CLOCK_REALTIME form, and without seeing the join
// it reports the next thread that gets the same id.
bool joinWithin(pthread_t thread, void** result) {
#if defined(__SANITIZE_THREAD__)
    constexpr clockid_t clock = CLOCK_REALTIME;
#else
    constexpr clockid_t clock = CLOCK_MONOTONIC;
#endif
    timespec deadline{};
    clock_gettime(clock, &deadline);
    deadline.tv_sec += kStopWaitSeconds;
#if defined(__SANITIZE_THREAD__)
    return pthread_timedjoin_np(thread, result, &deadline) == 0;
#else
    return pthread_clockjoin_np(thread, result, clock, &deadline) == 0;
#endif
}

}  // namespace

// What the worker thread and its object share. The lock serialises priority changes from
// start() with the thread's own at entry and with its end, so the last stored level wins
// and nobody touches the thread's recorded level after its body has returned.
struct WorkerThread::Control {
    std::mutex lock;
    // Cleared when stop abandons the thread: the object may be gone by the time it ends.
    WorkerThread* owner = nullptr;
    // The thread's recorded level (see currentThreadPriority) while its body runs.
    std::atomic<int32_t>* level = nullptr;
};

WorkerThread::WorkerThread(StopWait wait)
    : stopWait_(wait), control_(std::make_shared<Control>()) {
    control_->owner = this;
}

WorkerThread::~WorkerThread() {
    if (running.load()) {
        stop();
    }
}

void WorkerThread::start(int32_t level) {
    priority.store(level);
    if (!running.load()) {
        running.store(true);
        pthread_t thread{};
        if (pthread_create(&thread, nullptr, threadEntry, this) == 0) {
            thread_ = thread;
            hasThread_ = true;
        }
        // The new thread applies the stored level itself once it runs.
        return;
    }
    if (!hasThread_) {
        return;
    }
    std::lock_guard lock(control_->lock);
    if (control_->level != nullptr) {
        control_->level->store(level);
        setThreadPriority(threadId_.load(), level);
    }
}

void WorkerThread::stop() {
    if (!running.load()) {
        return;
    }
    running.store(false);
    stopSignal.signal();
    if (!hasThread_) {
        return;
    }
    void* result = nullptr;
    if (joinWithin(thread_, &result)) {
        exitCode_.store(reinterpret_cast<intptr_t>(result));
    } else if (stopWait_ == StopWait::UntilEnded) {
        std::fprintf(stderr,
                     "A worker thread (%d) has not ended %lld s after it was asked to; waiting "
                     "until it does.\n",
                     threadId_.load(), static_cast<long long>(kStopWaitSeconds));
        pthread_join(thread_, &result);
        exitCode_.store(reinterpret_cast<intptr_t>(result));
    } else {
        // The thread keeps its own reference to the old control block; a later start gets
        // a fresh one so the two threads never share state.
        {
            std::lock_guard lock(control_->lock);
            control_->owner = nullptr;
        }
        auto fresh = std::make_shared<Control>();
        fresh->owner = this;
        control_ = std::move(fresh);
        pthread_detach(thread_);
    }
    thread_ = 0;
    hasThread_ = false;
    threadId_.store(0);
}

void* threadEntry(void* thread) {
    auto* self = static_cast<WorkerThread*>(thread);
    const std::shared_ptr<WorkerThread::Control> control = self->control_;
    {
        std::lock_guard lock(control->lock);
        self->threadId_.store(static_cast<int32_t>(gettid()));
        control->level = &currentThreadLevelSlot();
        setCurrentThreadPriority(self->priority.load());
    }
    self->run();
    {
        std::lock_guard lock(control->lock);
        control->level = nullptr;
        if (control->owner != nullptr) {
            control->owner->exitCode_.store(kThreadExitCode);
        }
    }
    return reinterpret_cast<void*>(kThreadExitCode);
}

}  // namespace zavo
