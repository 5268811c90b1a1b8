// Sample conversion and mixing throughput, beside memcpy and a raw summing loop measured in
// the same run. 128 channels x 8192 frames per type and direction; 16 clients x 128
// channels x 256 frames for mixing.

#include <cstring>
#include <vector>

#include "bench_util.h"
#include "host/channel_format.h"

using namespace zavo;
using namespace zavo::bench;

namespace {

constexpr int kChannels = 128;
constexpr int kFrames = 8192;
constexpr int kRounds = 15;

// Best-of-rounds time of `work` in microseconds: the least disturbed run on a shared machine.
template <class F>
double bestTime(F&& work) {
    double best = 1e300;
    for (int r = 0; r < kRounds; ++r) {
        const double start = nowMicros();
        work();
        best = std::min(best, nowMicros() - start);
    }
    return best;
}

}  // namespace

int main() {
    const size_t floatBytes = size_t{kChannels} * kFrames * 4;
    std::vector<uint8_t> driver(floatBytes), copy(floatBytes);
    std::vector<float> region(size_t{kChannels} * kFrames), accumulators(size_t{kChannels} * kFrames);
    for (size_t i = 0; i < driver.size(); ++i) driver[i] = static_cast<uint8_t>(i * 37);

    const double memcpyTime = bestTime([&] {
        std::memcpy(copy.data(), driver.data(), floatBytes);
        keep(copy[0]);
    });
    std::printf("memcpy of %zu bytes: %.1f us (%.2f GB/s)\n", floatBytes, memcpyTime,
                floatBytes / memcpyTime / 1e3);

    std::vector<Target> targets;
    const int32_t types[] = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
    std::printf("%-6s %12s %12s %10s %10s\n", "type", "input us", "output us", "in/memcpy",
                "out/memcpy");
    for (int32_t type : types) {
        ChannelFormat format{};
        describeFormat(format, type);
        const size_t bytesPerSample = static_cast<size_t>(format.width / 8);
        const double inputTime = bestTime([&] {
            for (int c = 0; c < kChannels; ++c) {
                uint8_t* source = driver.data() + static_cast<size_t>(c) * kFrames * bytesPerSample;
                if (format.swap) swapSampleBytes(source, format.width / 8, kFrames);
                convertToFloat(format, source, region.data() + static_cast<size_t>(c) * kFrames, kFrames);
            }
            keep(region[0]);
        });
        std::vector<float> pristine(accumulators.size());
        for (size_t i = 0; i < pristine.size(); ++i)
            pristine[i] = static_cast<float>(i % 2001) / 1000.0f - 1.0f;
        double outputOnly = 1e300;
        for (int r = 0; r < kRounds; ++r) {
            // The accumulators become integers in place, so each round starts from a copy.
            std::memcpy(accumulators.data(), pristine.data(), floatBytes);
            const double start = nowMicros();
            for (int c = 0; c < kChannels; ++c)
                convertFromFloat(format, accumulators.data() + static_cast<size_t>(c) * kFrames,
                                 copy.data() + static_cast<size_t>(c) * kFrames * bytesPerSample, kFrames);
            outputOnly = std::min(outputOnly, nowMicros() - start);
            keep(copy[0]);
        }
        const double inRatio = memcpyTime / inputTime;
        const double outRatio = memcpyTime / outputOnly;
        std::printf("%-6d %12.1f %12.1f %10.2f %10.2f\n", type, inputTime, outputOnly, inRatio,
                    outRatio);
        const double bound = format.isFloat ? 0.8 : 0.5;
        targets.push_back({"convert_in_type" + std::to_string(type) + "_vs_memcpy", inRatio, bound, false});
        targets.push_back({"convert_out_type" + std::to_string(type) + "_vs_memcpy", outRatio, bound, false});
    }

    // Mixing: 16 clients x 128 channels x 256 frames, the server's loop beside a raw sum.
    constexpr int kClients = 16, kMixFrames = 256;
    std::vector<float> clientOutput(size_t{kClients} * kChannels * kMixFrames, 0.25f);
    std::vector<float> mix(size_t{kChannels} * kMixFrames);
    std::vector<uint8_t> wanted(size_t{kClients} * kChannels, 1);
    const double rawMix = bestTime([&] {
        for (int r = 0; r < 50; ++r) {
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (int k = 0; k < kClients; ++k) {
                const float* in = clientOutput.data() + static_cast<size_t>(k) * kChannels * kMixFrames;
                for (size_t i = 0; i < mix.size(); ++i) mix[i] += in[i];
            }
        }
        keep(mix[0]);
    });
    // The server's loop: per client, per created output, the wanted flag and the kernel.
    const double ourMix = bestTime([&] {
        for (int r = 0; r < 50; ++r) {
            std::fill(mix.begin(), mix.end(), 0.0f);
            for (int k = 0; k < kClients; ++k) {
                for (int a = 0; a < kChannels; ++a) {
                    if (wanted[static_cast<size_t>(k) * kChannels + a] == 0) continue;
                    mixSamples(mix.data() + static_cast<size_t>(a) * kMixFrames,
                               clientOutput.data() + (static_cast<size_t>(k) * kChannels + a) * kMixFrames,
                               kMixFrames);
                }
            }
        }
        keep(mix[0]);
    });
    std::printf("mixing 16x128x256 (50 cycles): ours %.1f us, raw %.1f us\n", ourMix, rawMix);
    targets.push_back({"mix_vs_raw_sum", rawMix / ourMix, 0.9, false});
    printTargets(targets);
    return 0;
}
