// zavo-latency: measures the round trip from a driver output back to a driver input through a
// loop-back (a cable, or the simulator's `loopback` input) and prints it in frames and ms.
//
// Each measurement plays a short pseudo-random burst on the output and records the input from
// the same moment; the lag at which the recording matches the burst best is the round trip,
// counted in the frames the client sees, so it holds everything between the two: the server,
// the driver and the device.

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "platform/percentile.h"
#include "tools/common/tool_support.h"

namespace {

using namespace zavo::tools;

constexpr const char* kProgram = "zavo-latency";
constexpr size_t kBurstFrames = 1023;
// The recording must match the burst at least this well (normalised correlation).
constexpr double kMinimumMatch = 0.5;

enum class Phase : int { idle, armed, measuring, done };

struct Measurement {
    std::vector<float> burst;
    std::vector<float> recording;  // input from the burst's first frame on
    std::atomic<Phase> phase{Phase::idle};
    size_t position = 0;  // audio thread only: frames since the burst began
    std::atomic<uint64_t> cycles{0};
};

void process(void* user, const float* const* inputs, int32_t, float* const* outputs, int32_t,
             int32_t frames) {
    auto& m = *static_cast<Measurement*>(user);
    m.cycles.fetch_add(1, std::memory_order_relaxed);
    Phase phase = m.phase.load(std::memory_order_acquire);
    if (phase == Phase::armed) {
        m.position = 0;
        phase = Phase::measuring;
    }
    if (phase != Phase::measuring) return;
    for (int32_t k = 0; k < frames && m.position < m.recording.size(); ++k, ++m.position) {
        if (m.position < m.burst.size()) outputs[0][k] = m.burst[m.position];
        m.recording[m.position] = inputs[0][k];
    }
    m.phase.store(m.position >= m.recording.size() ? Phase::done : Phase::measuring,
                  std::memory_order_release);
}

// A maximal-length sequence of ±amplitude: its correlation with itself peaks at one lag only.
std::vector<float> makeBurst(double amplitude) {
    std::vector<float> burst(kBurstFrames);
    uint32_t lfsr = 1;
    for (float& sample : burst) {
        const uint32_t bit = ((lfsr >> 9) ^ (lfsr >> 6)) & 1u;  // x^10 + x^7 + 1
        lfsr = ((lfsr << 1) | bit) & 0x3FFu;
        sample = static_cast<float>(bit != 0 ? amplitude : -amplitude);
    }
    return burst;
}

struct Echo {
    long lag = -1;
    double match = 0.0;
};

Echo findEcho(const std::vector<float>& burst, const std::vector<float>& recording) {
    double burstEnergy = 0.0;
    for (float s : burst) burstEnergy += double{s} * s;
    Echo best;
    const size_t lags = recording.size() - burst.size();
    for (size_t lag = 0; lag <= lags; ++lag) {
        double sum = 0.0, energy = 0.0;
        for (size_t j = 0; j < burst.size(); ++j) {
            const double r = recording[lag + j];
            sum += burst[j] * r;
            energy += r * r;
        }
        if (energy <= 0.0) continue;
        const double match = sum / std::sqrt(burstEnergy * energy);
        if (match > best.match) best = {static_cast<long>(lag), match};
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Measures the round trip from a driver output to a driver input through the ZAVO\n"
        "server. Connect the output to the input with a cable (or use the simulator with\n"
        "its `input` setting at `loopback`).",
        kProgram};
    int32_t output = 0, input = 0, count = 3;
    double amplitude = 0.5, maximumMs = 1000.0;
    CommonOptions common;
    app.add_option("--output", output, "driver output channel that plays the burst (default 0)")
        ->check(between(0, 1023));
    app.add_option("--input", input, "driver input channel that hears it (default 0)")
        ->check(between(0, 1023));
    app.add_option("--count", count, "measurements to make (default 3)")->check(between(1, 100));
    app.add_option("--amplitude", amplitude, "amplitude of the burst, 0 to 1 (default 0.5)")
        ->check(between(0.0, 1.0));
    app.add_option("--max-ms", maximumMs, "longest round trip to look for, ms (default 1000)")
        ->check(between(1.0, 10000.0, "ms"));
    addCommonOptions(app, common);
    if (const int code = parseCommandLine(app, argc, argv); code >= 0) return code;

    catchInterrupts();
    // Declared before the session, which is ended first: no callback outlives its state.
    Measurement m;
    Session session(kProgram);
    if (!session.attach(common)) return kExitRuntime;
    if (!session.checkChannels({output}, false) || !session.checkChannels({input}, true))
        return kExitRuntime;
    const ZavoDriverFacts& facts = session.facts();
    const double rate = facts.sampleRate;

    m.burst = makeBurst(amplitude);
    m.recording.assign(kBurstFrames + static_cast<size_t>(std::ceil(maximumMs * rate / 1000.0)),
                       0.0f);
    zavo_client_set_process_callback(session.client(), process, &m);
    if (!session.start({input}, {output})) return kExitRuntime;

    // Enough time for one whole recording at the driver's pace, and then some.
    const auto patience = std::chrono::milliseconds(
        2000 + static_cast<int64_t>(1000.0 * static_cast<double>(m.recording.size()) / rate));
    std::vector<long> lags;
    int32_t missed = 0;
    for (int32_t i = 0; i < count && !interrupted(); ++i) {
        napMs(100);  // let the previous burst die away
        m.phase.store(Phase::armed, std::memory_order_release);
        const auto deadline = std::chrono::steady_clock::now() + patience;
        while (m.phase.load(std::memory_order_acquire) != Phase::done && !interrupted() &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (m.phase.load(std::memory_order_acquire) != Phase::done) {
            if (interrupted()) break;
            reportError(kProgram, "the server did not deliver the recording in time");
            return kExitRuntime;
        }
        const Echo echo = findEcho(m.burst, m.recording);
        m.phase.store(Phase::idle, std::memory_order_release);
        if (echo.lag < 0 || echo.match < kMinimumMatch) {
            // One lost burst (a cycle dropped on the way) is not the verdict; none at all is.
            ++missed;
            if (!common.quiet)
                std::fprintf(stderr, "  measurement %d: no echo\n", i + 1);
            continue;
        }
        lags.push_back(echo.lag);
        if (!common.quiet)
            std::fprintf(stderr, "  measurement %d: %ld frames (match %.2f)\n", i + 1, echo.lag,
                         echo.match);
    }
    session.stop();
    if (interrupted() && lags.empty()) return kExitRuntime;
    if (lags.empty() || missed * 2 > static_cast<int32_t>(lags.size()) + missed) {
        reportError(kProgram, "no echo of output " + std::to_string(output) + " on input " +
                                  std::to_string(input) + " within " +
                                  std::to_string(static_cast<int>(maximumMs)) +
                                  " ms: is the output looped back to the input?");
        return kExitRuntime;
    }
    const long lag = zavo::median(lags);
    std::printf("round trip: %ld frames = %.3f ms at %.0f Hz\n", lag, 1000.0 * lag / rate, rate);
    std::printf("buffer size %d frames; the driver reports %d frames in + %d frames out\n",
                facts.bufferSize, facts.inputLatency, facts.outputLatency);
    return kExitOk;
}
