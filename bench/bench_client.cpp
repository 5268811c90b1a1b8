// A client process for the cycle benchmarks: attaches to the running server (never starts
// one), takes driver inputs and outputs 0 and 1 (0 to N-1 with --channels N), copies the
// inputs to the outputs in every cycle, starts, and prints "ready <slot>". It stops,
// detaches and ends when its standard input ends. With --ring it records when each callback
// began and ended (cycle_ring.h) as record K of the file. With --burn SHARE it is a busy
// host instead: each callback writes the output marker (output_marker.h) and then keeps its
// processor busy until SHARE of the period has passed since the callback began.
//
//   bench_client [--name NAME] [--channels N] [--ring FILE --index K] [--burn SHARE]

#include <fcntl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cycle_ring.h"
#include "output_marker.h"
#include "zavo/zavo_client.h"

using zavo::bench::ClientRing;
using zavo::bench::ClientRings;

namespace {

ClientRing* ring = nullptr;
ZavoClient* client = nullptr;
double burnShare = 0;   // --burn: the share of the period each callback keeps busy
double sampleRate = 0;

int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void recordCycle(int64_t entry) {
    const uint64_t i = ring->written.load(std::memory_order_relaxed);
    auto& record = ring->records[i % ClientRing::kRecords];
    record.entryNs = entry;
    record.endNs = monotonicNs();
    ring->written.store(i + 1, std::memory_order_release);
}

void copyInputs(void*, const float* const* inputs, int32_t inputCount, float* const* outputs,
                int32_t outputCount, int32_t frames) {
    const int64_t entry = ring != nullptr ? monotonicNs() : 0;
    for (int32_t c = 0; c < outputCount && c < inputCount; ++c)
        std::memcpy(outputs[c], inputs[c], sizeof(float) * static_cast<size_t>(frames));
    if (ring != nullptr) recordCycle(entry);
}

// Busy, not asleep: the processor stays taken, as a host's signal processing takes it.
void burn(void*, const float* const*, int32_t, float* const* outputs, int32_t outputCount,
          int32_t frames) {
    const int64_t entry = monotonicNs();
    int64_t stamp = 0, position = 0;
    zavo_client_cycle_time(client, &stamp, &position);
    for (int32_t c = 0; c < outputCount; ++c)
        for (int32_t j = 0; j < frames; ++j)
            outputs[c][j] = zavo::bench::outputMarker(static_cast<uint64_t>(position + j));
    const auto busyNs = static_cast<int64_t>(burnShare * frames / sampleRate * 1e9);
    while (monotonicNs() - entry < busyNs) {
    }
    if (ring != nullptr) recordCycle(entry);
}

ClientRing* mapRing(const std::string& file, int index) {
    if (index < 0 || index >= ClientRings::kClients) return nullptr;
    const int fd = open(file.c_str(), O_RDWR);
    if (fd < 0) return nullptr;
    void* area = mmap(nullptr, sizeof(ClientRings), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return area == MAP_FAILED ? nullptr : &static_cast<ClientRings*>(area)->clients[index];
}

int failed(ZavoClient* client, const char* step) {
    std::printf("error %s: %s\n", step, zavo_client_last_error(client));
    std::fflush(stdout);
    zavo_client_destroy(client);
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    std::string name = "bench client", ringFile;
    int index = 0;
    int channelCount = 2;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        if (arg == "--name")
            name = argv[i + 1];
        else if (arg == "--ring")
            ringFile = argv[i + 1];
        else if (arg == "--index")
            index = std::atoi(argv[i + 1]);
        else if (arg == "--channels")
            channelCount = std::atoi(argv[i + 1]);
        else if (arg == "--burn")
            burnShare = std::atof(argv[i + 1]);
    }
    if (!ringFile.empty() && (ring = mapRing(ringFile, index)) == nullptr) {
        std::printf("error cannot map %s\n", ringFile.c_str());
        return 1;
    }

    ZavoClientOptions options;
    zavo_client_default_options(&options);
    options.name = name.c_str();
    options.startServer = 0;
    options.timeoutMs = 10000;
    client = zavo_client_create(&options);
    if (client == nullptr) return 1;
    if (zavo_client_attach(client) != ZAVO_OK) return failed(client, "attach");
    ZavoDriverFacts facts{};
    if (zavo_client_driver_facts(client, &facts) != ZAVO_OK || facts.sampleRate <= 0)
        return failed(client, "driver facts");
    sampleRate = facts.sampleRate;
    zavo_client_set_process_callback(client, burnShare > 0 ? burn : copyInputs, nullptr);
    std::vector<int32_t> channels;
    for (int32_t c = 0; c < channelCount; ++c) channels.push_back(c);
    if (zavo_client_set_channels(client, channels.data(), channelCount, channels.data(),
                                 channelCount) != ZAVO_OK)
        return failed(client, "channels");
    if (zavo_client_start(client) != ZAVO_OK) return failed(client, "start");
    std::printf("ready %d\n", zavo_client_slot(client));
    std::fflush(stdout);

    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    zavo_client_stop(client);
    zavo_client_detach(client);
    zavo_client_destroy(client);
    return 0;
}
