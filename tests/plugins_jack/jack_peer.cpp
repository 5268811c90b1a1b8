// A JACK client of the tests, in a process of its own: it plays a ramp on to_zavo and
// records from_1 and from_2. It prints "ready" once active, then "sound <frames>" (frames of
// from_1 that were not silent) every 50 ms; on SIGTERM it writes what it recorded to the file
// (interleaved 32-bit floats) and ends.
//
//   jack_peer SERVER CLIENT FILE

#include <jack/jack.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "tests/plugins_jack/jack_ramp.h"

namespace {

constexpr size_t kCapacity = 48000 * 30;

std::atomic<bool> ending{false};

struct Peer {
    jack_port_t* source = nullptr;
    jack_port_t* sinks[2] = {nullptr, nullptr};
    uint64_t sent = 0;
    std::vector<float> received = std::vector<float>(kCapacity * 2, 0.0f);
    std::atomic<size_t> count{0};
    std::atomic<size_t> sound{0};
};

int process(jack_nframes_t frames, void* user) {
    auto& p = *static_cast<Peer*>(user);
    auto* out = static_cast<float*>(jack_port_get_buffer(p.source, frames));
    for (jack_nframes_t k = 0; k < frames; ++k) out[k] = zavo::test::rampValue(p.sent++);
    const size_t at = p.count.load(std::memory_order_relaxed);
    const size_t n = std::min<size_t>(frames, kCapacity - at);
    size_t sound = 0;
    for (int c = 0; c < 2; ++c) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(p.sinks[c], frames));
        for (size_t k = 0; k < n; ++k) {
            p.received[(at + k) * 2 + static_cast<size_t>(c)] = in[k];
            if (c == 0) sound += in[k] != 0.0f;
        }
    }
    p.sound.fetch_add(sound, std::memory_order_relaxed);
    p.count.store(at + n, std::memory_order_release);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    signal(SIGTERM, [](int) { ending.store(true); });
    jack_status_t status{};
    jack_client_t* client = jack_client_open(
        argv[2], static_cast<jack_options_t>(JackNoStartServer | JackServerName | JackUseExactName),
        &status, argv[1]);
    if (client == nullptr) {
        std::printf("no client\n");
        return 1;
    }
    Peer peer;
    peer.source =
        jack_port_register(client, "to_zavo", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
    peer.sinks[0] =
        jack_port_register(client, "from_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    peer.sinks[1] =
        jack_port_register(client, "from_2", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
    jack_set_process_callback(client, process, &peer);
    if (jack_activate(client) != 0) return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    while (!ending.load()) {
        std::printf("sound %zu\n", peer.sound.load());
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    jack_deactivate(client);
    jack_client_close(client);
    const size_t frames = peer.count.load(std::memory_order_acquire);
    FILE* file = std::fopen(argv[3], "wb");
    if (file == nullptr) return 1;
    std::fwrite(peer.received.data(), sizeof(float), frames * 2, file);
    std::fclose(file);
    std::printf("saved %zu\n", frames);
    return 0;
}
