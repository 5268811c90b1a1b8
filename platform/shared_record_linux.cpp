/*
 * Implements the shared record on top of the shared-object directory: names become paths through
 * sharedMemoryObjectName, objects are opened through openSharedObject, and data moves only through
 * pread and pwrite loops on the one descriptor. Both create and open close any earlier descriptor
 * first, so one object can be reused for another name.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/object_names.h"
#include "platform/shared_record.h"

namespace zavo {
namespace {

// An empty string means sharedMemoryObjectName refused the name; create and open treat it as that
// refusal.
std::string pathOf(std::string_view name) {
    const auto object = sharedMemoryObjectName(name);
    return object ? kSharedDirectory + *object : std::string();
}

}  // namespace

bool SharedRecordFile::create(std::string_view name, uint32_t size) {
    close();
    const std::string path = pathOf(name);
    if (path.empty()) return false;
    // Without O_EXCL an existing object is reused, and the zero write below clears only its first
    // `size` bytes; with size 0 nothing is written.
    const int fd = openSharedObject(path, O_RDWR | O_CREAT);
    if (fd < 0) return false;
    // Stored before the write because write goes through fd_; the failure path's close() then
    // releases it.
    fd_ = fd;
    // Whatever the umask left, only the owner may use it.
    const std::vector<char> zeros(size, 0);
    if (::fchmod(fd, 0600) != 0 || !write(0, zeros.data(), zeros.size())) {
        close();
        return false;
    }
    return true;
}

bool SharedRecordFile::open(std::string_view name) {
    close();
    const std::string path = pathOf(name);
    if (path.empty()) return false;
    fd_ = openSharedObject(path, O_RDONLY);
    return fd_ >= 0;
}

void SharedRecordFile::close() {
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
}

bool SharedRecordFile::read(std::size_t offset, void* data, std::size_t length) const {
    auto* to = static_cast<char*>(data);
    while (length > 0) {
        const ssize_t n = ::pread(fd_, to, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 is end of file: the object holds fewer bytes than asked for, and the bytes
        // already copied stay in `data`.
        if (n <= 0) return false;
        to += n;
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

bool SharedRecordFile::write(std::size_t offset, const void* data, std::size_t length) {
    const auto* from = static_cast<const char*>(data);
    while (length > 0) {
        const ssize_t n = ::pwrite(fd_, from, length, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        from += n;
        offset += static_cast<std::size_t>(n);
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace zavo
