#pragma once
// A thread with a stop flag and a wake-up Signal. Subclasses supply run().

#include <atomic>
#include <cstdint>
#include <memory>

#include "platform/signal.h"

namespace zavo {

// What stop does with a thread that has not ended within its 5000 ms.
enum class StopWait {
    // Lets it go on by itself: for threads that use nothing their owner frees.
    AtMost5s,
    // Waits on until it ends: for threads that use their owner's objects, which must not
    // be freed under them. Such a thread keeps every wait of its own bounded and observes
    // `running`, so that only a call into foreign code can hold it up.
    UntilEnded,
};

class WorkerThread {
public:
    explicit WorkerThread(StopWait wait = StopWait::AtMost5s);
    virtual ~WorkerThread();
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    // Starts the thread unless it runs, then applies `priority` to it (a running thread only
    // changes priority).
    void start(int32_t priority);
    // Clears `running`, wakes the thread through stopSignal and waits at most 5000 ms for it;
    // with StopWait::UntilEnded it then says so on standard error and waits until it ends.
    void stop();
    // The thread body. Loops while `running`, blocks only through signalAndWait with
    // stopSignal among the awaited Signals, and returns once it reads `running` false.
    virtual void run() = 0;

    // Exit code of the last thread that ended on its own or after stop, or -1 while none has.
    int64_t exitCode() const { return exitCode_.load(); }
    // Whether a platform thread exists (from start until stop).
    bool hasThread() const { return hasThread_; }
    // Kernel thread id of the running thread, 0 before it has started.
    int32_t threadId() const { return threadId_.load(); }

    Signal stopSignal;
    std::atomic<bool> running{false};
    std::atomic<int32_t> priority{2};

private:
    struct Control;
    friend void* threadEntry(void* thread);
    StopWait stopWait_;
    unsigned long thread_ = 0;  // pthread_t
    bool hasThread_ = false;
    std::atomic<int32_t> threadId_{0};
    std::atomic<int64_t> exitCode_{-1};
    // Shared with the running thread, which may outlive this object after stop gives up.
    std::shared_ptr<Control> control_;
};

// Entry of every worker thread: runs run() and ends with exit code 4321.
void* threadEntry(void* thread);

}  // namespace zavo
