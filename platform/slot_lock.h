#pragma once
// Per-slot lock files that tell the server at once when an attached client's process has
// ended: the client holds an exclusive flock on /dev/shm/zavo.<uid>.slot<N>.lock (N the slot
// index) from its claim to its detach, and the kernel releases it however the process ends.
// The file is made with mode 0600 and, like every object of the system, refused when it
// belongs to another user or grants anything to group or others.

#include <cstdint>
#include <string>
#include <string_view>

namespace zavo {

// The lock name of slot `index` ("slot<N>.lock"), resolved through lockFilePath.
std::string slotLockName(int32_t index);

enum class SlotLockResult {
    Acquired,       // this process holds the lock now
    HeldElsewhere,  // another process keeps it: the slot still belongs to someone
    Unusable,       // the file cannot be made or fails the owner check
};

// The client's side: holds one slot's lock.
class SlotLock {
public:
    SlotLock() = default;
    ~SlotLock() { release(); }
    SlotLock(const SlotLock&) = delete;
    SlotLock& operator=(const SlotLock&) = delete;

    // Takes slot `index`'s lock, releasing any lock held before. A holder that lets go within
    // `waitMs` (a watcher testing the lock holds it for an instant) is waited for.
    SlotLockResult acquire(int32_t index, int32_t waitMs);
    void release();
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

enum class LockState {
    Held,     // another open of the file holds its lock
    Free,     // nobody holds it
    Unknown,  // nothing is watched, or the test failed
};

// The watching side. Keeps a descriptor of its own, so that renaming or removing the file's
// name later changes nothing: it watches the lock of the very file it opened. Testing takes
// the lock for an instant when it is free.
class LockWatch {
public:
    LockWatch() = default;
    ~LockWatch() { close(); }
    LockWatch(const LockWatch&) = delete;
    LockWatch& operator=(const LockWatch&) = delete;

    // Opens the lock file `name` (a lockFilePath name) without creating it, never blocking.
    // False when there is none or it fails the owner check; then `problem` (when given) says
    // what lies there instead, or is left empty when there is simply no file.
    bool open(std::string_view name, std::string* problem = nullptr);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    LockState state() const;

private:
    int fd_ = -1;
};

// Tells the watching side when a lock file was closed by anyone (a process that ends closes
// its files), so that the locks are tested when something may have changed, not on a timer.
// The kernel reports the close just before it releases the lock: a test right after the
// report may still find the lock held, and should be repeated shortly.
class LockCloseWatch {
public:
    enum class Woke {
        Closed,       // a watched file was closed somewhere
        Interrupted,  // interrupt() was called
        Forgotten,    // the kernel dropped watches (a file removed, events lost): add them again
        TimedOut,
        Failed,       // not open, or the wait failed: it slept instead
    };

    LockCloseWatch() = default;
    ~LockCloseWatch() { close(); }
    LockCloseWatch(const LockCloseWatch&) = delete;
    LockCloseWatch& operator=(const LockCloseWatch&) = delete;

    bool open();
    void close();
    bool isOpen() const { return notifyFd_ >= 0; }
    // Watches the lock file `name` (a lockFilePath name); false when there is none. Adding a
    // file again changes nothing.
    bool add(std::string_view name);
    // Waits `timeoutMs` at most (negative: no limit) for a close or an interrupt.
    Woke wait(int32_t timeoutMs);
    // Ends the current wait, or the next one at once. Any thread.
    void interrupt();

private:
    int notifyFd_ = -1;
    int interruptFd_ = -1;
};

}  // namespace zavo
