// jack_ringbuffer_*: a lock-free ring for one reader and one writer thread, in the layout the
// header makes public. The two positions move through atomic loads and stores, so that what
// the writer put in is visible before the reader sees the position that covers it.

#include <jack/ringbuffer.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

size_t load(const volatile size_t& field, std::memory_order order) {
    return std::atomic_ref<size_t>(const_cast<size_t&>(field)).load(order);
}
void store(volatile size_t& field, size_t value, std::memory_order order) {
    std::atomic_ref<size_t>(const_cast<size_t&>(field)).store(value, order);
}

// Readable bytes: for the reader its own position is exact, the writer's acquired.
size_t readable(const jack_ringbuffer_t* rb) {
    const size_t w = load(rb->write_ptr, std::memory_order_acquire);
    const size_t r = load(rb->read_ptr, std::memory_order_acquire);
    return (w - r) & rb->size_mask;
}
// One byte stays free, so that a full ring is told from an empty one.
size_t writable(const jack_ringbuffer_t* rb) {
    const size_t w = load(rb->write_ptr, std::memory_order_acquire);
    const size_t r = load(rb->read_ptr, std::memory_order_acquire);
    return (r - w - 1) & rb->size_mask;
}

// `available` bytes from `position`: up to the ring's end, then from its start.
void stretches(const jack_ringbuffer_t* rb, size_t position, size_t available,
               jack_ringbuffer_data_t* vec) {
    const size_t first = std::min(available, rb->size - position);
    vec[0].buf = rb->buf + position;
    vec[0].len = first;
    vec[1].buf = rb->buf;
    vec[1].len = available - first;
}

}  // namespace

extern "C" {

jack_ringbuffer_t* jack_ringbuffer_create(size_t sz) {
    size_t size = 1;
    while (size < sz) size <<= 1;
    auto* rb = static_cast<jack_ringbuffer_t*>(std::calloc(1, sizeof(jack_ringbuffer_t)));
    if (rb == nullptr) return nullptr;
    rb->buf = static_cast<char*>(std::malloc(size));
    if (rb->buf == nullptr) {
        std::free(rb);
        return nullptr;
    }
    rb->size = size;
    rb->size_mask = size - 1;
    return rb;
}

void jack_ringbuffer_free(jack_ringbuffer_t* rb) {
    if (rb == nullptr) return;
    if (rb->mlocked != 0) munlock(rb->buf, rb->size);
    std::free(rb->buf);
    std::free(rb);
}

int jack_ringbuffer_mlock(jack_ringbuffer_t* rb) {
    if (rb == nullptr || mlock(rb->buf, rb->size) != 0) return -1;
    rb->mlocked = 1;
    return 0;
}

void jack_ringbuffer_reset(jack_ringbuffer_t* rb) {
    if (rb == nullptr) return;
    store(rb->read_ptr, 0, std::memory_order_relaxed);
    store(rb->write_ptr, 0, std::memory_order_release);
    std::memset(rb->buf, 0, rb->size);
}

void jack_ringbuffer_reset_size(jack_ringbuffer_t* rb, size_t sz) {
    if (rb == nullptr || sz == 0 || sz > rb->size) return;
    size_t size = rb->size;
    while (size > sz) size >>= 1;  // positions wrap with a mask: a power of two
    rb->size = size;
    rb->size_mask = size - 1;
    store(rb->read_ptr, 0, std::memory_order_relaxed);
    store(rb->write_ptr, 0, std::memory_order_release);
}

size_t jack_ringbuffer_read_space(const jack_ringbuffer_t* rb) { return rb != nullptr ? readable(rb) : 0; }

size_t jack_ringbuffer_write_space(const jack_ringbuffer_t* rb) { return rb != nullptr ? writable(rb) : 0; }

void jack_ringbuffer_get_read_vector(const jack_ringbuffer_t* rb, jack_ringbuffer_data_t* vec) {
    stretches(rb, load(rb->read_ptr, std::memory_order_relaxed), readable(rb), vec);
}

void jack_ringbuffer_get_write_vector(const jack_ringbuffer_t* rb, jack_ringbuffer_data_t* vec) {
    stretches(rb, load(rb->write_ptr, std::memory_order_relaxed), writable(rb), vec);
}

size_t jack_ringbuffer_peek(jack_ringbuffer_t* rb, char* dest, size_t cnt) {
    if (rb == nullptr || dest == nullptr) return 0;
    jack_ringbuffer_data_t vec[2];
    jack_ringbuffer_get_read_vector(rb, vec);
    const size_t n = std::min(cnt, vec[0].len + vec[1].len);
    const size_t first = std::min(n, vec[0].len);
    std::memcpy(dest, vec[0].buf, first);
    std::memcpy(dest + first, vec[1].buf, n - first);
    return n;
}

size_t jack_ringbuffer_read(jack_ringbuffer_t* rb, char* dest, size_t cnt) {
    const size_t n = jack_ringbuffer_peek(rb, dest, cnt);
    if (n > 0) jack_ringbuffer_read_advance(rb, n);
    return n;
}

void jack_ringbuffer_read_advance(jack_ringbuffer_t* rb, size_t cnt) {
    const size_t r = load(rb->read_ptr, std::memory_order_relaxed);
    store(rb->read_ptr, (r + cnt) & rb->size_mask, std::memory_order_release);
}

size_t jack_ringbuffer_write(jack_ringbuffer_t* rb, const char* src, size_t cnt) {
    if (rb == nullptr || src == nullptr) return 0;
    jack_ringbuffer_data_t vec[2];
    jack_ringbuffer_get_write_vector(rb, vec);
    const size_t n = std::min(cnt, vec[0].len + vec[1].len);
    const size_t first = std::min(n, vec[0].len);
    std::memcpy(vec[0].buf, src, first);
    std::memcpy(vec[1].buf, src + first, n - first);
    if (n > 0) jack_ringbuffer_write_advance(rb, n);
    return n;
}

void jack_ringbuffer_write_advance(jack_ringbuffer_t* rb, size_t cnt) {
    const size_t w = load(rb->write_ptr, std::memory_order_relaxed);
    store(rb->write_ptr, (w + cnt) & rb->size_mask, std::memory_order_release);
}

}  // extern "C"
