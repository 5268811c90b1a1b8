#pragma once
// One mapping of a named, per-user shared-memory section.

#include <atomic>
#include <cstdint>
#include <string_view>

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
    void* base() const { return base_.load(std::memory_order_acquire); }
    // True when the last successful map created the section rather than opening it.
    bool created() const { return created_; }

private:
    std::atomic<void*> base_{nullptr};
    int mapping_ = -1;
    std::size_t length_ = 0;
    bool created_ = false;
};

}  // namespace zavo
