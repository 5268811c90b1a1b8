/*
 * Gives one process copies of the user's shared graph object: open creates or checks it, read
 * copies it out under a shared flock, and update reads it, lets a callback change the copy and
 * writes it back under an exclusive flock, all through whole-struct pread and pwrite loops. The
 * flock belongs to the open file description, so every public method takes the recursive mutex to
 * keep this process's threads apart. Each client record's first byte also carries an fcntl lock of
 * its own, and a record whose lock is gone reads as free.
 */
#include "jack/graph_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/object_names.h"

namespace zavo::jack {
namespace {

// A writer holds the lock for a read and a write of the object; anything longer is a process
// that hangs with it, and the caller gets an error rather than a hang.
constexpr auto kLockPatience = std::chrono::seconds(2);

// One byte at record `index`: index 1 starts at 128 + 20608 = byte 20736, since the header is 128
// bytes and each GraphClient is 128 + 128 × 160 bytes.
flock64 recordLock(short type, int index) {
    flock64 lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off64_t>(clientRecordOffset(index));
    lock.l_len = 1;
    return lock;
}

}  // namespace

bool GraphFile::openPath(std::string& problem) {
    const auto name = sharedMemoryObjectName(kGraphName);
    if (!name) {
        problem = "the JACK graph's name is too long (ZAVO_NAMESPACE)";
        return false;
    }
    path_ = std::string(kSharedDirectory) + *name;
    fd_ = openSharedObject(path_, O_RDWR | O_CREAT, &problem);
    if (fd_ < 0) {
        problem = "the JACK graph " + problem;
        return false;
    }
    return true;
}

// Returns at once while fd_ is open; read and update call it with the mutex already held.
bool GraphFile::open(std::string& problem) {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (fd_ >= 0) return true;
    if (!openPath(problem)) return false;
    // A new object is made whole under the lock: its creator and a reader racing with it
    // must not see half of one.
    if (!lock(LOCK_EX, problem)) {
        // fd_ is back at -1, so the next read or update retries the whole open.
        close();
        return false;
    }
    struct stat st {};
    bool ok = fstat(fd_, &st) == 0;
    // Size 0 is a new, empty object. It gets a zeroed graph whose nextUuid is 1, so no client gets
    // uuid 0, which timebaseOwner uses for none.
    if (ok && st.st_size == 0) {
        // On the heap, because a Graph is 329856 bytes.
        auto fresh = std::make_unique<Graph>();
        std::memset(fresh.get(), 0, sizeof(Graph));
        fresh->header.magic = kGraphMagic;
        fresh->header.version = kGraphVersion;
        fresh->header.size = sizeof(Graph);
        fresh->header.nextUuid = 1;
        ok = writeLocked(*fresh, problem);
    } else if (ok) {
        // A non-empty object is read only to check its magic, version and size; the copy is then
        // dropped.
        auto check = std::make_unique<Graph>();
        ok = readLocked(*check, problem);
    }
    unlock();
    if (!ok) close();
    return ok;
}

bool GraphFile::isOpen() const {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    return fd_ >= 0;
}

std::string GraphFile::path() const {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    return path_;
}

void GraphFile::setRestore(std::function<void(Graph&)> restore) {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    restore_ = std::move(restore);
}

void GraphFile::close() {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Polls a non-blocking flock every 500 µs until kLockPatience runs out. EWOULDBLOCK and EINTR
// retry; any other error leaves the loop with errno still set by flock, for the message below.
bool GraphFile::lock(int operation, std::string& problem) {
    const auto deadline = std::chrono::steady_clock::now() + kLockPatience;
    for (;;) {
        if (flock(fd_, operation | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) break;
        if (std::chrono::steady_clock::now() >= deadline) {
            problem = "the JACK graph " + path_ + " stays locked by another process";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    problem = "the JACK graph " + path_ + " cannot be locked: " + std::strerror(errno);
    return false;
}

void GraphFile::unlock() { flock(fd_, LOCK_UN); }

// pread may return less than asked, hence the loop. End of file or an error stops it short, and
// the size test then rejects the copy, so a truncated object is refused rather than read in part.
bool GraphFile::readLocked(Graph& graph, std::string& problem) {
    size_t done = 0;
    auto* bytes = reinterpret_cast<char*>(&graph);
    while (done < sizeof(Graph)) {
        const ssize_t got = pread(fd_, bytes + done, sizeof(Graph) - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<size_t>(got);
    }
    if (done != sizeof(Graph) || graph.header.magic != kGraphMagic ||
        graph.header.version != kGraphVersion || graph.header.size != sizeof(Graph)) {
        problem = "the JACK graph " + path_ +
                  " is not one this library knows (truncated, or made by another version)";
        return false;
    }
    return true;
}

bool GraphFile::writeLocked(const Graph& graph, std::string& problem) {
    size_t done = 0;
    const auto* bytes = reinterpret_cast<const char*>(&graph);
    while (done < sizeof(Graph)) {
        const ssize_t put =
            pwrite(fd_, bytes + done, sizeof(Graph) - done, static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        // A pwrite of 0 bytes also fails, so the loop cannot spin without progress.
        if (put <= 0) {
            problem = "the JACK graph " + path_ + " cannot be written: " + std::strerror(errno);
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Changes only the caller's copy; read never writes it back.
void GraphFile::clearDeadRecords(Graph& graph) const {
    for (int i = 0; i < kGraphClients; ++i) {
        if (graph.clients[i].used == 0) continue;
        // The owner's lock conflicts with this test unless the owner is gone; a record of
        // this very open is its own and alive.
        flock64 test = recordLock(F_WRLCK, i);
        // F_OFD_GETLK answers F_UNLCK when no other open file description holds the byte. A live
        // owner's lock changes l_type, and a failing fcntl leaves the record alone.
        if (fcntl(fd_, F_OFD_GETLK, &test) == 0 && test.l_type == F_UNLCK) {
            // Unlocked from another open: is it ours? Then the same test on our own lock
            // finds nothing either, so ask the record's pid.
            if (graph.clients[i].pid == static_cast<uint32_t>(getpid())) continue;
            std::memset(&graph.clients[i], 0, sizeof(GraphClient));
        }
    }
}

// Compares the device and inode of the held descriptor with what the path names now; a failing
// fstat or stat, as after an unlink, counts as replaced.
bool GraphFile::replaced() const {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    struct stat held {}, named {};
    if (fstat(fd_, &held) != 0) return true;
    if (::stat(path_.c_str(), &named) != 0) return true;
    return held.st_dev != named.st_dev || held.st_ino != named.st_ino;
}

bool GraphFile::read(Graph& graph, std::string& problem) {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Opens lazily, so a read after a failed open tries again.
    if (fd_ < 0 && !open(problem)) return false;
    if (!lock(LOCK_SH, problem)) return false;
    const bool ok = readLocked(graph, problem);
    if (ok) clearDeadRecords(graph);
    unlock();
    return ok;
}

// The replacement check and the reopen come before the exclusive lock, and restore runs on the
// fresh copy before `change`. A false from `change` is not a failure: update returns true and
// writes nothing, unless restore ran.
bool GraphFile::update(const std::function<bool(Graph&)>& change, std::string& problem) {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    if (fd_ < 0 && !open(problem)) return false;
    bool restore = false;
    if (replaced()) {
        // Removed or replaced under us (a clean-up of /dev/shm, say): go on with the object
        // the name refers to now.
        close();
        if (!open(problem)) return false;
        restore = static_cast<bool>(restore_);
    }
    if (!lock(LOCK_EX, problem)) return false;
    auto graph = std::make_unique<Graph>();
    bool ok = readLocked(*graph, problem);
    if (ok) {
        clearDeadRecords(*graph);
        if (restore) restore_(*graph);
        if (change(*graph) || restore) {
            ++graph->header.sequence;
            ok = writeLocked(*graph, problem);
        }
    }
    unlock();
    return ok;
}

// Non-blocking: false when another open file description holds the byte, or when the object is not
// open.
bool GraphFile::lockRecord(int index) {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    flock64 lock = recordLock(F_WRLCK, index);
    return fcntl(fd_, F_OFD_SETLK, &lock) == 0;
}

void GraphFile::unlockRecord(int index) {
    const std::lock_guard<std::recursive_mutex> hold(mutex_);
    // Once closed, the descriptor's open-file-description locks are already gone.
    if (fd_ < 0) return;
    flock64 lock = recordLock(F_UNLCK, index);
    fcntl(fd_, F_OFD_SETLK, &lock);
}

int clientIndexOf(const Graph& graph, uint64_t uuid) {
    for (int i = 0; i < kGraphClients; ++i)
        if (graph.clients[i].used != 0 && graph.clients[i].uuid == uuid) return i;
    return -1;
}

int clientIndexNamed(const Graph& graph, const char* name) {
    for (int i = 0; i < kGraphClients; ++i)
        if (graph.clients[i].used != 0 &&
            std::strncmp(graph.clients[i].name, name, kClientNameBytes) == 0)
            return i;
    return -1;
}

}  // namespace zavo::jack
