#pragma once
// A small named shared object that one process writes and others read, copied in and out
// through a descriptor (pwrite, pread) and never mapped: any process of the user may truncate
// or replace the object at any time, and touching a mapping past the end of a shrunk file
// raises SIGBUS. A read of bytes the object no longer holds simply fails.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace zavo {

class SharedRecordFile {
public:
    SharedRecordFile() = default;
    ~SharedRecordFile() { close(); }
    SharedRecordFile(const SharedRecordFile&) = delete;
    SharedRecordFile& operator=(const SharedRecordFile&) = delete;

    // The writer's side: creates the section `name` (mode 0600) with `size` zero bytes, or
    // opens the one there and zeroes its first `size` bytes. False when it fails the checks
    // every shared name gets.
    bool create(std::string_view name, uint32_t size);
    // A reader's side: opens the section `name` without creating it.
    bool open(std::string_view name);
    void close();
    bool isOpen() const { return fd_ >= 0; }

    // Copies all `length` bytes at `offset` into `data`; false when the object holds fewer.
    bool read(std::size_t offset, void* data, std::size_t length) const;
    // Writes all `length` bytes at `offset` (a shrunk object grows again); false on failure.
    bool write(std::size_t offset, const void* data, std::size_t length);

private:
    int fd_ = -1;
};

}  // namespace zavo
