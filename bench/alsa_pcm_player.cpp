// The player process of alsa_pcm_bench: plays silence with an impulse (1.0 on channel 0) at
// the start of every 50th period, in periods of one server cycle and a ring of two periods,
// either through ALSA (the `type zavo` plug-in) or as a library client that feeds the same
// ring from a writer thread. For each impulse it prints "impulse <ns> <ahead>": when the
// write that carried it returned (CLOCK_MONOTONIC) and how many frames were in the ring
// before it. "ready" once it plays; it ends when its standard input ends.
//
// The library client's writer waits for room on a futex, or with `library-poll` as an ALSA
// program must: in poll on an event descriptor that the callback writes, with a timeout as
// alsa-lib sets one, and a read to clear it. That way costs what the wake-up alone costs.
//
//   alsa_pcm_player alsa DEVICE | library | library-poll

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "zavo/zavo_client.h"

namespace {

constexpr unsigned kChannels = 2;
constexpr uint64_t kImpulseEvery = 50;  // periods

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

std::atomic<bool> quit{false};

// Ends the player once the bench closes its standard input.
void watchInput() {
    std::thread([] {
        char c;
        while (::read(0, &c, 1) > 0) {
        }
        quit.store(true);
    }).detach();
}

void period(std::vector<float>& frames, size_t length, uint64_t index) {
    frames.assign(length * kChannels, 0.0f);
    if (index % kImpulseEvery == 0) frames[0] = 1.0f;
}

int playAlsa(const char* device) {
    snd_pcm_t* pcm = nullptr;
    if (snd_pcm_open(&pcm, device, SND_PCM_STREAM_PLAYBACK, 0) < 0) return 1;
    snd_pcm_hw_params_t* hw;
    snd_pcm_hw_params_alloca(&hw);
    snd_pcm_hw_params_any(pcm, hw);
    snd_pcm_uframes_t length = 0, buffer = 0;
    if (snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, SND_PCM_FORMAT_FLOAT_LE) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, kChannels) < 0 ||
        snd_pcm_hw_params_set_period_size_first(pcm, hw, &length, nullptr) < 0 ||
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw, &(buffer = 2 * length)) < 0 ||
        snd_pcm_hw_params(pcm, hw) < 0)
        return 1;
    snd_pcm_get_params(pcm, &buffer, &length);
    std::vector<float> frames;
    bool announced = false;
    for (uint64_t index = 0; !quit.load(); ++index) {
        period(frames, length, index);
        snd_pcm_sframes_t n = snd_pcm_writei(pcm, frames.data(), length);
        if (n == -EPIPE) {
            std::printf("underrun\n");
            snd_pcm_prepare(pcm);
            continue;
        }
        if (n < 0) return 1;
        if (index % kImpulseEvery == 0) {
            const int64_t now = monotonicNs();
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
            std::printf("impulse %lld %lld\n", static_cast<long long>(now),
                        static_cast<long long>(buffer) - avail - static_cast<long long>(length));
        }
        if (!announced) {
            std::printf("ready %lu %lu\n", length, buffer);
            announced = true;
        }
        std::fflush(stdout);
    }
    snd_pcm_close(pcm);
    return 0;
}

// The same through the library: the writer thread fills a ring of two periods, the process
// callback takes one cycle from it.
struct LibraryRing {
    std::vector<float> frames;  // interleaved
    uint64_t capacity = 0;      // frames
    std::atomic<uint64_t> written{0};
    std::atomic<uint64_t> taken{0};
    // library-poll: the event descriptor, and whether a wake-up is in it.
    int wakeFd = -1;
    std::atomic<bool> wakePending{false};
};

void takeCycle(void* user, const float* const*, int32_t, float* const* outputs, int32_t count,
               int32_t frames) {
    auto& ring = *static_cast<LibraryRing*>(user);
    const uint64_t taken = ring.taken.load(std::memory_order_relaxed);
    const uint64_t n = std::min<uint64_t>(static_cast<uint64_t>(frames),
                                          ring.written.load(std::memory_order_acquire) - taken);
    for (uint64_t f = 0; f < n; ++f) {
        const float* source = &ring.frames[((taken + f) % ring.capacity) * kChannels];
        for (int32_t c = 0; c < count && c < static_cast<int32_t>(kChannels); ++c)
            outputs[c][f] = source[c];
    }
    ring.taken.store(taken + n, std::memory_order_release);
    if (ring.wakeFd < 0) {
        ring.taken.notify_one();
    } else if (!ring.wakePending.exchange(true)) {
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t written = ::write(ring.wakeFd, &one, sizeof one);
    }
}

// Waits until `taken` moves past `seen` (or the player quits).
void waitForRoom(LibraryRing& ring, uint64_t seen, int timeoutMs) {
    if (ring.wakeFd < 0) {
        ring.taken.wait(seen);
        return;
    }
    pollfd fd{ring.wakeFd, POLLIN, 0};
    while (ring.taken.load() == seen && !quit.load()) {
        ::poll(&fd, 1, timeoutMs);
        uint64_t count = 0;
        [[maybe_unused]] const ssize_t got = ::read(ring.wakeFd, &count, sizeof count);
        ring.wakePending.store(false);
    }
}

int playLibrary(bool pollable) {
    ZavoClientOptions options;
    zavo_client_default_options(&options);
    options.name = "library player";
    options.startServer = 0;
    ZavoClient* client = zavo_client_create(&options);
    ZavoDriverFacts facts{};
    const int32_t outputs[] = {0, 1};
    if (zavo_client_attach(client) != ZAVO_OK ||
        zavo_client_driver_facts(client, &facts) != ZAVO_OK ||
        zavo_client_set_channels(client, nullptr, 0, outputs, 2) != ZAVO_OK)
        return 1;
    const auto length = static_cast<uint64_t>(facts.bufferSize);
    LibraryRing ring;
    if (pollable) ring.wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Blocking writes in alsa-lib poll with a timeout too; the timer it arms is part of the cost.
    const int timeoutMs = std::max(10, static_cast<int>(2000 * length / facts.sampleRate));
    ring.capacity = 2 * length;
    ring.frames.assign(ring.capacity * kChannels, 0.0f);
    zavo_client_set_process_callback(client, takeCycle, &ring);
    if (zavo_client_start(client) != ZAVO_OK) return 1;
    std::vector<float> frames;
    bool announced = false;
    for (uint64_t index = 0; !quit.load(); ++index) {
        period(frames, length, index);
        // Waits for a period's room, as a blocking write does.
        for (uint64_t taken = ring.taken.load();
             ring.written.load() + length - taken > ring.capacity && !quit.load();
             taken = ring.taken.load())
            waitForRoom(ring, taken, timeoutMs);
        const uint64_t written = ring.written.load(std::memory_order_relaxed);
        for (uint64_t f = 0; f < length; ++f)
            std::memcpy(&ring.frames[((written + f) % ring.capacity) * kChannels],
                        &frames[f * kChannels], sizeof(float) * kChannels);
        ring.written.store(written + length, std::memory_order_release);
        if (index % kImpulseEvery == 0)
            std::printf("impulse %lld %lld\n", static_cast<long long>(monotonicNs()),
                        static_cast<long long>(written - ring.taken.load()));
        if (!announced) {
            std::printf("ready %lu %lu\n", static_cast<unsigned long>(length),
                        static_cast<unsigned long>(ring.capacity));
            announced = true;
        }
        std::fflush(stdout);
    }
    zavo_client_destroy(client);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    watchInput();
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "alsa" && argc > 2) return playAlsa(argv[2]);
    if (mode == "library" || mode == "library-poll") return playLibrary(mode == "library-poll");
    std::fprintf(stderr, "usage: alsa_pcm_player alsa DEVICE | library | library-poll\n");
    return 2;
}
