// The ALSA PCM plug-in's cost: the server in this process on the simulator (cycles of 256
// frames at 48 kHz, inputs looped back from the outputs), one player process at a time that
// plays an impulse every 50 periods through ALSA, then the same player as a plain library
// client with a ring of the same size. A library client in this process finds each impulse
// on the looped-back input; the simulator plays a cycle's output from the start of the
// next cycle on, so the moment its callback begins plus the impulse's offset in the buffer
// is when the device played it.
//
// A third way is the library client again, its writer woken as an ALSA program is: through
// poll on an event descriptor. It prices the wake-up that ALSA's interface asks for apart
// from the plug-in's and alsa-lib's own work.
//
// Prints per way of playing the latency from the write to the device, the frames that were
// in the ring ahead of the impulse, the latency beyond those frames and the driver's own
// output latency (the plug-in's share), and the player's processor time per period. For the
// latency the ways take turns, three runs each. A shared machine moves the processor time of
// one run by a tenth or more from the next, more than the ways differ, so that is measured
// with a player of each way running side by side, R rounds: the machine's other load then
// falls on all of them alike. The player started first in a round is charged more (see
// below), so each way's figure is the median of the rounds in which it did not come first.
//
//   alsa_pcm_bench [--seconds S] [--rounds R]   (S default 5 per run, R default 9, at least 3)

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/accounting.h"
#include "bench/support/server_host.h"
#include "bench/support/statistics.h"
#include "bench/support/targets.h"
#include "bench/support/timing.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "zavo/zavo_client.h"

using namespace zavo;
using namespace zavo::bench;

namespace {

constexpr int kCycleFrames = 256;

// Finds impulses on input 0; the times are kept in a fixed array (no allocation in the
// callback).
struct Detector {
    static constexpr size_t kMax = 8192;
    int64_t heardNs[kMax] = {};
    std::atomic<size_t> count{0};
    double rate = 48000.0;

    static void process(void* user, const float* const* inputs, int32_t inputCount, float* const*,
                        int32_t, int32_t frames) {
        auto& d = *static_cast<Detector*>(user);
        const int64_t entry = monotonicNs();
        if (inputCount < 1) return;
        for (int32_t j = 0; j < frames; ++j)
            if (inputs[0][j] > 0.5f) {
                const size_t i = d.count.load(std::memory_order_relaxed);
                if (i < kMax) {
                    d.heardNs[i] = entry + static_cast<int64_t>(j * 1e9 / d.rate);
                    d.count.store(i + 1, std::memory_order_release);
                }
            }
    }
};

struct WayResult {
    std::vector<double> latencyMs, aheadMs, beyondMs;
    double cpuUsPerPeriod = 0;
    double periodMs = 0;
    int underruns = 0;
    bool ok = false;
};

// A player process that plays, with its period and ring in frames.
struct Player {
    std::unique_ptr<test::ChildProcess> process;
    unsigned long length = 0;
    unsigned long buffer = 0;

    void stop() {
        process->closeInput();
        process->finish(5000);
    }
};

// Starts a player and waits until it plays; no process when it did not.
Player startPlayer(const std::vector<std::string>& arguments) {
    Player player;
    player.process = test::ChildProcess::start(
        ZAVO_ALSA_PCM_PLAYER, arguments, test::ChildOptions{true, test::ErrorOutput::Inherit, {}});
    const auto ready = player.process ? player.process->expect("ready", 10000) : std::nullopt;
    if (ready) std::sscanf(ready->c_str(), "ready %lu %lu", &player.length, &player.buffer);
    if (player.length == 0 || player.length > player.buffer) {
        if (player.process) player.stop();
        player.process.reset();
        std::fprintf(stderr, "the player did not start\n");
    }
    return player;
}

int underrunsIn(const std::string& output) {
    std::istringstream lines(output);
    int underruns = 0;
    for (std::string line; std::getline(lines, line);) underruns += line == "underrun";
    return underruns;
}

WayResult measure(const std::vector<std::string>& arguments, Detector& detector, double seconds,
                  double outputLatencyMs) {
    WayResult result;
    detector.count.store(0);
    Player player = startPlayer(arguments);
    if (!player.process) return result;
    result.periodMs = 1000.0 * static_cast<double>(player.length) / detector.rate;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const int64_t cpu0 = processCpuNs(player.process->pid());
    const int64_t t0 = monotonicNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const int64_t cpu1 = processCpuNs(player.process->pid());
    const int64_t t1 = monotonicNs();
    player.stop();
    const double periods =
        static_cast<double>(t1 - t0) / 1e9 * detector.rate / static_cast<double>(player.length);
    result.cpuUsPerPeriod = static_cast<double>(cpu1 - cpu0) / 1000.0 / periods;

    const std::string output = player.process->output();
    result.underruns = underrunsIn(output);
    const size_t heard = detector.count.load(std::memory_order_acquire);
    size_t next = 0;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        long long writtenNs = 0, ahead = 0;
        if (std::sscanf(line.c_str(), "impulse %lld %lld", &writtenNs, &ahead) != 2) continue;
        while (next < heard && detector.heardNs[next] < writtenNs) ++next;
        if (next == heard) break;
        const double latency = static_cast<double>(detector.heardNs[next] - writtenNs) / 1e6;
        if (latency > 500.0) continue;  // not this impulse's
        const double aheadMs = 1000.0 * static_cast<double>(ahead) / detector.rate;
        result.latencyMs.push_back(latency);
        result.aheadMs.push_back(aheadMs);
        result.beyondMs.push_back(latency - outputLatencyMs - aheadMs);
        ++next;
    }
    result.ok = !result.latencyMs.empty();
    return result;
}

// The ways' processor time per period over one stretch: a player of each way at once, so
// that whatever else the machine does in that stretch falls on all of them alike. Empty
// when a player did not start.
std::vector<double> sideBySide(const std::vector<std::vector<std::string>>& ways, double rate,
                               double seconds) {
    std::vector<Player> players;
    const auto stopAll = [&] {
        for (Player& player : players) player.stop();
    };
    for (const auto& arguments : ways) {
        Player player = startPlayer(arguments);
        if (!player.process) {
            stopAll();
            return {};
        }
        players.push_back(std::move(player));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::vector<int64_t> cpu0;
    for (Player& player : players) cpu0.push_back(processCpuNs(player.process->pid()));
    const int64_t t0 = monotonicNs();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::vector<double> usPerPeriod;
    const double elapsed = static_cast<double>(monotonicNs() - t0) / 1e9;
    for (size_t i = 0; i < players.size(); ++i) {
        const double periods = elapsed * rate / static_cast<double>(players[i].length);
        usPerPeriod.push_back(
            static_cast<double>(processCpuNs(players[i].process->pid()) - cpu0[i]) / 1000.0 /
            periods);
    }
    stopAll();
    for (size_t i = 0; i < players.size(); ++i)
        if (const int underruns = underrunsIn(players[i].process->output()); underruns > 0)
            std::printf("  (%s: %d underruns)\n", ways[i].front().c_str(), underruns);
    return usPerPeriod;
}

void print(const char* name, const WayResult& r) {
    const Figures latency = figuresOf(r.latencyMs), ahead = figuresOf(r.aheadMs),
                  beyond = figuresOf(r.beyondMs);
    std::printf("%s: %zu impulses, %d underruns\n", name, latency.count, r.underruns);
    std::printf("  write to device, ms: median %.3f  p99 %.3f  max %.3f\n", latency.median,
                latency.p99, latency.max);
    std::printf("  in the ring ahead, ms: median %.3f  max %.3f\n", ahead.median, ahead.max);
    std::printf("  beyond the ring and the driver's latency, ms: median %.3f  p99 %.3f  max %.3f\n",
                beyond.median, beyond.p99, beyond.max);
    std::printf("  processor time per period (median side by side, not first): %.2f us\n",
                r.cpuUsPerPeriod);
}

}  // namespace

int main(int argc, char** argv) {
    double seconds = 5.0;
    int rounds = 9;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
        // Every way must come first once and play second in another round.
        if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(3, std::atoi(argv[i + 1]));
    }

    ServerHost host("ZAVO Simulator");
    host.setSimulator("bufferSize", std::to_string(kCycleFrames));
    host.setSimulator("input", "loopback");
    const std::string config = (host.root() / "asound.conf").string();
    std::ofstream(config) << "<" << ZAVO_ALSA_SNIPPET << ">\npcm.raw { type zavo }\n";
    test::ScopedEnvironment alsaConfig("ALSA_CONFIG_PATH", config.c_str());

    Detector detector;
    ZavoClientOptions options;
    zavo_client_default_options(&options);
    options.name = "impulse detector";
    options.startServer = 0;
    ZavoClient* client = zavo_client_create(&options);
    const int32_t input = 0;
    ZavoDriverFacts facts{};
    zavo_client_set_process_callback(client, Detector::process, &detector);
    if (zavo_client_attach(client) != ZAVO_OK || zavo_client_driver_facts(client, &facts) != ZAVO_OK ||
        zavo_client_set_channels(client, &input, 1, nullptr, 0) != ZAVO_OK ||
        zavo_client_start(client) != ZAVO_OK) {
        std::fprintf(stderr, "alsa_pcm_bench: %s\n", zavo_client_last_error(client));
        return 1;
    }
    detector.rate = facts.sampleRate;
    const double outputLatencyMs = 1000.0 * facts.outputLatency / facts.sampleRate;
    std::printf("driver: %.0f Hz, cycles of %d frames, output latency %d frames (%.3f ms)\n",
                facts.sampleRate, facts.bufferSize, facts.outputLatency, outputLatencyMs);

    // The ways, in the order they take turns.
    struct Way {
        const char* name;  // as printed
        std::vector<std::string> arguments;
        WayResult all;
        std::vector<double> cpu;  // side by side, per round
    };
    Way ways[] = {
        {"through ALSA (type zavo)", {"alsa", "raw"}, {}, {}},
        {"library client, same ring", {"library"}, {}, {}},
        {"library client, same ring, woken through poll", {"library-poll"}, {}, {}},
    };
    for (int round = 0; round < 3; ++round) {
        for (Way& way : ways) {
            WayResult r = measure(way.arguments, detector, seconds, outputLatencyMs);
            if (!r.ok) {
                std::fprintf(stderr, "alsa_pcm_bench: no impulse was heard\n");
                zavo_client_destroy(client);
                return 1;
            }
            WayResult& all = way.all;
            all.latencyMs.insert(all.latencyMs.end(), r.latencyMs.begin(), r.latencyMs.end());
            all.aheadMs.insert(all.aheadMs.end(), r.aheadMs.begin(), r.aheadMs.end());
            all.beyondMs.insert(all.beyondMs.end(), r.beyondMs.begin(), r.beyondMs.end());
            all.underruns += r.underruns;
            all.periodMs = r.periodMs;
            std::printf("  %s alone: %.2f us per period\n", way.arguments.front().c_str(),
                        r.cpuUsPerPeriod);
        }
    }
    zavo_client_destroy(client);
    // Processor time, side by side.
    std::vector<std::vector<std::string>> arguments;
    for (const Way& way : ways) arguments.push_back(way.arguments);
    for (int round = 0; round < rounds; ++round) {
        // Each round starts the players in another order. The first one started has the
        // first slot, is woken first and runs while the server still wakes the others, and
        // its processor clock is charged up to twice the others', whatever way it plays,
        // though a sampling profile finds no more work in it than in the others. Each way
        // comes first in every third round, and those rounds don't count for it.
        std::vector<std::vector<std::string>> order = arguments;
        std::rotate(order.begin(), order.begin() + round % order.size(), order.end());
        std::vector<double> cpu = sideBySide(order, facts.sampleRate, seconds);
        if (cpu.size() != std::size(ways)) {
            std::fprintf(stderr, "alsa_pcm_bench: the players did not start side by side\n");
            return 1;
        }
        std::rotate(cpu.rbegin(), cpu.rbegin() + round % order.size(), cpu.rend());
        const size_t first = static_cast<size_t>(round) % order.size();
        std::printf("  side by side (%s first):", ways[first].arguments.front().c_str());
        for (size_t i = 0; i < cpu.size(); ++i) {
            if (i != first) ways[i].cpu.push_back(cpu[i]);
            std::printf(" %s %.2f", ways[i].arguments.front().c_str(), cpu[i]);
        }
        std::printf(" us per period\n");
    }
    for (Way& way : ways) {
        way.all.cpuUsPerPeriod = median(way.cpu);
        print(way.name, way.all);
    }
    const WayResult& alsa = ways[0].all;
    printTargets({
        {"alsa_latency_beyond_ring_fill_ms", figuresOf(alsa.beyondMs).median, alsa.periodMs, true},
        {"alsa_cpu_us_per_period", alsa.cpuUsPerPeriod, ways[1].all.cpuUsPerPeriod, true},
    });
    return 0;
}
