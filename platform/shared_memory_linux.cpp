#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/object_names.h"
#include "platform/shared_memory.h"

namespace zavo {
namespace {

// How long an opener waits for a concurrent creator to size the object.
constexpr int kSizeWaitMs = 100;

struct Opened {
    int fd = -1;
    off_t size = 0;
    bool created = false;
};

// The file behind a shm_open name, opened through the checks every shared name gets.
int openObject(const std::string& objectName, int flags) {
    return openSharedObject(kSharedDirectory + objectName, flags);
}

Opened createObject(const std::string& objectName, uint32_t size) {
    int fd = openObject(objectName, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0) {
        return {};
    }
    // Whatever the umask left, the section grants exactly owner read-write.
    if (fchmod(fd, 0600) != 0 || ftruncate(fd, size) != 0) {
        // Nobody can have relied on an object that never got its size.
        close(fd);
        shm_unlink(objectName.c_str());
        return {};
    }
    return {fd, static_cast<off_t>(size), true};
}

int flockNow(int fd, int operation) {
    int result;
    do {
        result = flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result;
}

// Whether another open file holds a flock on `fd`'s object.
bool lockedElsewhere(int fd) {
    if (flockNow(fd, LOCK_EX) == 0) {
        flockNow(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

Opened openExisting(const std::string& objectName) {
    const int fd = openObject(objectName, O_RDWR);
    if (fd < 0) {
        return {};
    }
    struct stat st {};
    for (int waited = 0;; ++waited) {
        if (fstat(fd, &st) != 0) {
            close(fd);
            return {};
        }
        if (st.st_size > 0 || waited >= kSizeWaitMs) {
            break;
        }
        const timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    return {fd, st.st_size, false};
}

}  // namespace

SharedMemory::~SharedMemory() {
    unmap();
}

void* SharedMemory::map(std::string_view name, uint32_t size) {
    if (void* mapped = base_.load(std::memory_order_acquire)) {
        return mapped;
    }
    const auto objectName = sharedMemoryObjectName(name);
    if (!objectName) {
        return nullptr;
    }
    Opened opened;
    // Two rounds: the object may vanish between a failed exclusive create and the open.
    for (int round = 0; round < 2 && opened.fd < 0; ++round) {
        // A section of size 0 can't be created, only opened.
        if (size > 0) {
            opened = createObject(*objectName, size);
            if (opened.fd >= 0 || errno != EEXIST) {
                break;
            }
        }
        opened = openExisting(*objectName);
        if (opened.fd < 0 && errno != ENOENT) {
            break;
        }
    }
    if (opened.fd < 0) {
        return nullptr;
    }
    // The server addresses every byte it asked for; a smaller object would fault.
    if (opened.size == 0 || opened.size < static_cast<off_t>(size)) {
        close(opened.fd);
        return nullptr;
    }
    const auto length = static_cast<std::size_t>(opened.size);
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, opened.fd, 0);
    if (mapped == MAP_FAILED) {
        close(opened.fd);
        return nullptr;
    }
    mapping_ = opened.fd;
    length_ = length;
    created_ = opened.created;
    base_.store(mapped, std::memory_order_release);
    return mapped;
}

void SharedMemory::unmap() {
    void* mapped = base_.load(std::memory_order_acquire);
    if (mapped == nullptr) {
        return;
    }
    munmap(mapped, length_);
    base_.store(nullptr, std::memory_order_release);
    // Unmapped first: the mapping holds the open file, and with it the serving mark.
    close(mapping_);
    served_ = false;
    mapping_ = -1;
    length_ = 0;
}

bool SharedMemory::markServed() {
    if (base_.load(std::memory_order_acquire) == nullptr) {
        return false;
    }
    if (served_) {
        return true;
    }
    // A tester holds its exclusive lock for an instant only.
    for (int waited = 0; waited < 1000; ++waited) {
        if (flockNow(mapping_, LOCK_SH) == 0) {
            served_ = true;
            return true;
        }
        if (errno != EWOULDBLOCK) {
            return false;
        }
        const timespec pause{0, 1000000L};
        nanosleep(&pause, nullptr);
    }
    return false;
}

bool SharedMemory::isServed() const {
    if (base_.load(std::memory_order_acquire) == nullptr) {
        return false;
    }
    // Testing through a descriptor that holds the mark would convert and then drop it.
    return served_ || lockedElsewhere(mapping_);
}

std::optional<ObjectId> SharedMemory::objectId() const {
    if (base_.load(std::memory_order_acquire) == nullptr) {
        return std::nullopt;
    }
    struct stat st {};
    if (fstat(mapping_, &st) != 0) {
        return std::nullopt;
    }
    return ObjectId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

bool isSharedMemoryServed(std::string_view name) {
    const auto objectName = sharedMemoryObjectName(name);
    if (!objectName) {
        return false;
    }
    const int fd = openObject(*objectName, O_RDONLY);
    if (fd < 0) {
        return false;
    }
    const bool served = lockedElsewhere(fd);
    close(fd);
    return served;
}

void SharedMemory::zero() {
    void* mapped = base_.load(std::memory_order_acquire);
    if (mapped == nullptr) {
        return;
    }
    if (fallocate(mapping_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0,
                  static_cast<off_t>(length_)) != 0) {
        std::memset(mapped, 0, length_);
    }
}

void SharedMemory::zero(std::size_t offset, std::size_t length) {
    if (base_.load(std::memory_order_acquire) == nullptr || offset >= length_) {
        return;
    }
    length = std::min(length, length_ - offset);
    // Through the file, not the mapping: the pages in the middle are freed, the partial ones
    // at the edges written by the kernel. Other threads may read the range meanwhile (a
    // cycle still mixing a departing client); they see each sample either as it was or 0.
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t first = std::min(offset + length, (offset + page - 1) / page * page);
    const std::size_t last = std::max(first, (offset + length) / page * page);
    static const std::vector<char> zeros(page, 0);
    auto writeZeros = [&](std::size_t from, std::size_t to) {
        while (from < to) {
            const ssize_t n = pwrite(mapping_, zeros.data(), std::min(to - from, zeros.size()),
                                     static_cast<off_t>(from));
            if (n <= 0 && errno != EINTR) return;
            if (n > 0) from += static_cast<std::size_t>(n);
        }
    };
    writeZeros(offset, first);
    writeZeros(last, offset + length);
    if (last > first && fallocate(mapping_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                  static_cast<off_t>(first), static_cast<off_t>(last - first)) != 0)
        writeZeros(first, last);
}

}  // namespace zavo
