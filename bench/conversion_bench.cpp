// Sample conversion and mixing throughput, beside memcpy and a raw summing loop measured in
// the same run. 128 channels x 8192 frames per type and direction; 16 clients x 128
// channels x 256 frames for mixing.
//
// Rounds of (memcpy, input conversion, output conversion) for each type in turn alternate, and
// each is timed by its best round: machine drift and neighbours' load hit the kernels and
// their baseline alike. memcpy copies the 4 MiB of floats that one direction reads or writes.
// Each timed pass follows an untimed pass of the same work, so that all three start with
// their own buffers in the same state of the caches and the address translation: timed right
// after the others' passes, the input conversion was the only one to write into buffers last
// touched a whole round (16 MiB) earlier, and a plain memcpy in its place measured 0.74 of the
// baseline.
//
//   conversion_bench [--rounds N]   (default 101)

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/support/targets.h"
#include "bench/support/timing.h"
#include "host/channel_format.h"

using namespace zavo;
using namespace zavo::bench;

namespace {

constexpr int kChannels = 128;
constexpr int kFrames = 8192;

// The raw summing loop: one plain loop over all channels at once, which this file's flags
// (-O3 -march=native) let the compiler vectorise as wide as the machine allows.
__attribute__((noinline)) void rawSum(float* __restrict mix, const float* __restrict in, size_t n) {
    for (size_t i = 0; i < n; ++i) mix[i] += in[i];
}

// One untimed pass, then the timed one.
template <class F>
double timed(F&& work) {
    work();
    const double start = nowMicros();
    work();
    return nowMicros() - start;
}

}  // namespace

int main(int argc, char** argv) {
    // Many short rounds: on a shared machine the best of them is the figure that repeats.
    int rounds = 101;
    for (int i = 1; i + 1 < argc; i += 2)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[i + 1]));

    const size_t floatBytes = size_t{kChannels} * kFrames * 4;
    std::vector<uint8_t> driver(floatBytes), copy(floatBytes);
    std::vector<float> region(size_t{kChannels} * kFrames), accumulators(region.size()),
        pristine(region.size());
    for (size_t i = 0; i < driver.size(); ++i) driver[i] = static_cast<uint8_t>(i * 37);
    for (size_t i = 0; i < pristine.size(); ++i)
        pristine[i] = static_cast<float>(i % 2001) / 1000.0f - 1.0f;

    std::vector<Target> targets;
    const int32_t types[] = {0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19, 24, 25, 26, 27};
    std::printf("conversion of %d channels x %d frames; %s kernels\n", kChannels, kFrames,
                vectorConversionKernels() ? "AVX2" : "reference");
    std::printf("%-6s %10s %10s %10s %10s %10s\n", "type", "memcpy us", "input us", "output us",
                "in/memcpy", "out/memcpy");
    struct Row {
        int32_t type;
        ChannelFormat format;
        double memcpyTime, inputTime, outputTime;  // us, the best round of each
    };
    std::vector<Row> rows;
    for (int32_t type : types) {
        Row row{type, {}, 1e300, 1e300, 1e300};
        describeFormat(row.format, type);
        rows.push_back(row);
    }
    // Each round goes over every type, so that a busy stretch of the shared machine costs every
    // type a few rounds instead of one type all of its rounds.
    for (int r = 0; r < rounds; ++r) {
        for (Row& row : rows) {
            const ChannelFormat& format = row.format;
            const size_t bytesPerSample = static_cast<size_t>(format.width / 8);
            row.memcpyTime = std::min(row.memcpyTime, timed([&] {
                                          std::memcpy(copy.data(), driver.data(), floatBytes);
                                          keep(copy[0]);
                                      }));
            row.inputTime = std::min(
                row.inputTime, timed([&] {
                    for (int c = 0; c < kChannels; ++c)
                        convertToFloat(format, driver.data() + size_t(c) * kFrames * bytesPerSample,
                                       region.data() + size_t(c) * kFrames, kFrames);
                    keep(region[0]);
                }));
            // The accumulators are scratch after a conversion: each round starts afresh, and
            // the timed pass converts what the untimed one left (branch-free kernels: the same
            // work).
            std::memcpy(accumulators.data(), pristine.data(), floatBytes);
            row.outputTime =
                std::min(row.outputTime, timed([&] {
                             for (int c = 0; c < kChannels; ++c)
                                 convertFromFloat(
                                     format, accumulators.data() + size_t(c) * kFrames,
                                     copy.data() + size_t(c) * kFrames * bytesPerSample, kFrames);
                             keep(copy[0]);
                         }));
        }
    }
    for (const Row& row : rows) {
        const double inRatio = row.memcpyTime / row.inputTime;
        const double outRatio = row.memcpyTime / row.outputTime;
        std::printf("%-6d %10.1f %10.1f %10.1f %10.2f %10.2f\n", row.type, row.memcpyTime,
                    row.inputTime, row.outputTime, inRatio, outRatio);
        const double bound = row.format.isFloat ? 0.8 : 0.5;
        const std::string type = std::to_string(row.type);
        targets.push_back({"convert_in_type" + type + "_vs_memcpy", inRatio, bound, false});
        targets.push_back({"convert_out_type" + type + "_vs_memcpy", outRatio, bound, false});
    }

    // Mixing: 16 clients x 128 channels x 256 frames, the server's loop beside a raw sum,
    // 50 cycles per round, rounds alternating.
    constexpr int kClients = 16, kMixFrames = 256, kCycles = 50;
    std::vector<float> clientOutput(size_t{kClients} * kChannels * kMixFrames, 0.25f);
    std::vector<float> mix(size_t{kChannels} * kMixFrames);
    std::vector<uint8_t> wanted(size_t{kClients} * kChannels, 1);
    double rawMix = 1e300, ourMix = 1e300;
    for (int r = 0; r < rounds; ++r) {
        rawMix = std::min(
            rawMix, timed([&] {
                for (int cycle = 0; cycle < kCycles; ++cycle) {
                    std::fill(mix.begin(), mix.end(), 0.0f);
                    for (int k = 0; k < kClients; ++k)
                        rawSum(mix.data(), clientOutput.data() + size_t(k) * kChannels * kMixFrames,
                               mix.size());
                }
                keep(mix[0]);
            }));
        // The server's loop: per client, per created output, the wanted flag and the kernel.
        ourMix = std::min(ourMix, timed([&] {
                              for (int cycle = 0; cycle < kCycles; ++cycle) {
                                  std::fill(mix.begin(), mix.end(), 0.0f);
                                  for (int k = 0; k < kClients; ++k) {
                                      for (int a = 0; a < kChannels; ++a) {
                                          if (wanted[size_t(k) * kChannels + a] == 0) continue;
                                          mixSamples(mix.data() + size_t(a) * kMixFrames,
                                                     clientOutput.data() +
                                                         (size_t(k) * kChannels + a) * kMixFrames,
                                                     kMixFrames);
                                      }
                                  }
                              }
                              keep(mix[0]);
                          }));
    }
    std::printf("mixing 16x128x256, %d cycles: ours %.1f us, raw %.1f us (%.2f us per cycle)\n",
                kCycles, ourMix, rawMix, ourMix / kCycles);
    targets.push_back({"mix_vs_raw_sum", rawMix / ourMix, 0.9, false});
    printTargets(targets);
    return 0;
}
