#pragma once
// The files shared with the client processes (bench/cycle_ring.h), and the cycle times read
// from what the clients recorded in them.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "bench/cycle_ring.h"

namespace zavo::bench {

// A file of `size` zero bytes, created afresh.
bool freshFile(const std::string& path, size_t size);

// The file mapped as one T, shared with every process that maps it; nullptr on failure.
template <class T>
T* mapFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* area = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return area == MAP_FAILED ? nullptr : static_cast<T*>(area);
}

// Cycle k runs from starts[k] to starts[k+1]. It is complete when the callback of every one
// of `clients` began within it; its time is then the last client's end minus starts[k]
// (appended to `samples`, us). Records [from[i], to[i]) of client i are looked at. Returns
// the number of incomplete cycles.
uint64_t cycleSpans(const std::vector<int64_t>& starts, const ClientRings& rings,
                    const std::vector<uint64_t>& from, const std::vector<uint64_t>& to, int clients,
                    std::vector<double>& samples);

// Of the cycles k above, those in which every one of `clients` began its callback within the
// cycle and ended it by starts[k+1], when the device takes the cycle's output.
uint64_t cyclesInTime(const std::vector<int64_t>& starts, const ClientRings& rings,
                      const std::vector<uint64_t>& from, const std::vector<uint64_t>& to,
                      int clients);

}  // namespace zavo::bench
