// Preloaded into jackd by the comparison program: records the moment each sleep of at least
// 100 us returns, in CLOCK_MONOTONIC ns. JACK's dummy backend sleeps between periods, so
// these moments are the starts of its cycles, seen from outside without touching JACK.
// The ring is the file named by ZAVO_BENCH_WAKE_RING (see cycle_ring.h).

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>

#include "cycle_ring.h"

using zavo::bench::JackWakeRing;

namespace {

JackWakeRing* ring() {
    static JackWakeRing* mapped = []() -> JackWakeRing* {
        const char* path = std::getenv("ZAVO_BENCH_WAKE_RING");
        if (path == nullptr) return nullptr;
        const int fd = open(path, O_RDWR);
        if (fd < 0) return nullptr;
        void* area = mmap(nullptr, sizeof(JackWakeRing), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close(fd);
        return area == MAP_FAILED ? nullptr : static_cast<JackWakeRing*>(area);
    }();
    return mapped;
}

void record(long requestedNs) {
    if (requestedNs < 100000) return;
    JackWakeRing* r = ring();
    if (r == nullptr) return;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const uint64_t i = r->written.load(std::memory_order_relaxed);
    r->wakes[i % JackWakeRing::kWakes] = int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    r->written.store(i + 1, std::memory_order_release);
}

long requested(const timespec* t) {
    return t == nullptr ? 0 : t->tv_sec * 1000000000L + t->tv_nsec;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int clock_nanosleep(clockid_t clock, int flags,
                                                                      const timespec* request,
                                                                      timespec* remain) {
    using Fn = int (*)(clockid_t, int, const timespec*, timespec*);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "clock_nanosleep"));
    const int result = next(clock, flags, request, remain);
    if (flags == 0) record(requested(request));
    return result;
}

extern "C" __attribute__((visibility("default"))) int nanosleep(const timespec* request,
                                                                timespec* remain) {
    using Fn = int (*)(const timespec*, timespec*);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "nanosleep"));
    const int result = next(request, remain);
    record(requested(request));
    return result;
}

extern "C" __attribute__((visibility("default"))) int usleep(useconds_t usec) {
    using Fn = int (*)(useconds_t);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "usleep"));
    const int result = next(usec);
    record(static_cast<long>(usec) * 1000);
    return result;
}
