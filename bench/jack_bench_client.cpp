// A JACK client for the comparison with the server: two inputs copied to two outputs, the
// inputs fed from the device's capture ports and the outputs going to its playback ports, so
// that every such client runs in parallel between capture and playback. Each cycle it
// records its timing (cycle_ring.h); it prints "ready" once connected and ends when its
// standard input ends. With --burn SHARE it is a busy host as well: after the copy each
// callback keeps its processor busy until SHARE of the period has passed since it began.
//
//   jack_bench_client --server NAME --index K --ring FILE [--burn SHARE]

#include <fcntl.h>
#include <jack/jack.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cycle_ring.h"

using zavo::bench::ClientRing;
using zavo::bench::ClientRings;
using zavo::bench::CycleRecord;

namespace {

jack_client_t* client = nullptr;
jack_port_t* inputs[2];
jack_port_t* outputs[2];
ClientRing* ring = nullptr;
double burnShare = 0;
double sampleRate = 48000;

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

int process(jack_nframes_t frames, void*) {
    const int64_t entry = monotonicNs();
    for (int c = 0; c < 2; ++c) {
        const auto* in = static_cast<const float*>(jack_port_get_buffer(inputs[c], frames));
        auto* out = static_cast<float*>(jack_port_get_buffer(outputs[c], frames));
        std::memcpy(out, in, sizeof(float) * frames);
    }
    jack_nframes_t current = 0;
    jack_time_t start = 0, next = 0;
    float period = 0;
    jack_get_cycle_times(client, &current, &start, &next, &period);
    // Busy, not asleep: the processor stays taken, as a host's signal processing takes it.
    const auto busyNs = static_cast<int64_t>(burnShare * frames / sampleRate * 1e9);
    while (monotonicNs() - entry < busyNs) {
    }
    const int64_t end = monotonicNs();
    const uint64_t i = ring->written.load(std::memory_order_relaxed);
    CycleRecord& r = ring->records[i % ClientRing::kRecords];
    r.frameTime = current;
    r.startUsecs = start;
    r.entryNs = entry;
    r.endNs = end;
    ring->written.store(i + 1, std::memory_order_release);
    return 0;
}

int xrun(void*) {
    ring->xruns.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

int fail(const char* what) {
    std::printf("error %s\n", what);
    std::fflush(stdout);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string server, ringFile;
    int index = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--server")
            server = argv[i + 1];
        else if (arg == "--index")
            index = std::atoi(argv[i + 1]);
        else if (arg == "--ring")
            ringFile = argv[i + 1];
        else if (arg == "--burn")
            burnShare = std::atof(argv[i + 1]);
    }
    if (index < 0 || index >= ClientRings::kClients) return fail("index out of range");
    const int fd = open(ringFile.c_str(), O_RDWR);
    if (fd < 0) return fail("cannot open the ring file");
    void* area = mmap(nullptr, sizeof(ClientRings), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    if (area == MAP_FAILED) return fail("cannot map the ring file");
    ring = &static_cast<ClientRings*>(area)->clients[index];

    const std::string name = "bench" + std::to_string(index);
    jack_status_t status;
    client = jack_client_open(name.c_str(),
                              static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                              &status, server.c_str());
    if (client == nullptr) return fail("jack_client_open");
    sampleRate = jack_get_sample_rate(client);
    for (int c = 0; c < 2; ++c) {
        inputs[c] = jack_port_register(client, ("in_" + std::to_string(c + 1)).c_str(),
                                       JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        outputs[c] = jack_port_register(client, ("out_" + std::to_string(c + 1)).c_str(),
                                        JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (inputs[c] == nullptr || outputs[c] == nullptr) return fail("jack_port_register");
    }
    jack_set_process_callback(client, process, nullptr);
    jack_set_xrun_callback(client, xrun, nullptr);
    if (jack_activate(client) != 0) return fail("jack_activate");
    for (int c = 0; c < 2; ++c) {
        const std::string capture = "system:capture_" + std::to_string(c + 1);
        const std::string playback = "system:playback_" + std::to_string(c + 1);
        if (jack_connect(client, capture.c_str(), jack_port_name(inputs[c])) != 0 ||
            jack_connect(client, jack_port_name(outputs[c]), playback.c_str()) != 0)
            return fail("jack_connect");
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    jack_deactivate(client);
    jack_client_close(client);
    return 0;
}
