#pragma once
// One mapping of a named, per-user shared-memory section.

#include <atomic>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/object_identity.h"

namespace zavo {

class SharedMemory {
public:
    SharedMemory() = default;
    ~SharedMemory();
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;

    // Base of the named section, creating it with `size` bytes or opening it on the first
    // successful call; later calls return that base whatever they pass. An existing section
    // keeps its creator's size; one smaller than `size` is refused (nullptr). Safe to call
    // from several threads once the first call has succeeded.
    void* map(std::string_view name, uint32_t size);
    void unmap();
    // Sets every byte of the mapped section to 0. On tmpfs this frees the pages instead of
    // writing them, so other processes' mappings see zeros without 142 MB being touched.
    void zero();
    // Sets `length` bytes from `offset` to 0 the same way (whole pages freed, the edges
    // written); a range beyond the section is cut to it.
    void zero(std::size_t offset, std::size_t length);
    void* base() const { return base_.load(std::memory_order_acquire); }
    // True when the last successful map created the section rather than opening it.
    bool created() const { return created_; }

    // The serving mark: a shared flock on the mapped object, held until unmap and dropped by
    // the kernel however the process ends. A server takes it once the section is ready, so
    // that others can tell a served section from one that nobody serves. Waits a moment for
    // an instant tester (isServed) to let go.
    bool markServed();
    // Whether some other open of the mapped object holds the serving mark now. Tests by
    // taking an exclusive flock for an instant.
    bool isServed() const;
    // The mapped object's identity (to compare with the one behind its name).
    std::optional<ObjectId> objectId() const;

private:
    std::atomic<void*> base_{nullptr};
    int mapping_ = -1;
    std::size_t length_ = 0;
    bool created_ = false;
    bool served_ = false;
};

// Whether the section that `name` refers to now carries a serving mark; false when there is
// no such section or it fails the owner check. Opens without creating anything.
bool isSharedMemoryServed(std::string_view name);

}  // namespace zavo
