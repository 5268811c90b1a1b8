// zavo-tone: a test tone on driver outputs through the ZAVO server, each channel at its own
// frequency (the base frequency times the channel's position in the list) so that a listener
// or a measurement can tell them apart.

#include <CLI/CLI.hpp>
#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

#include "tools/common/tool_support.h"

namespace {

using namespace zavo::tools;

constexpr const char* kProgram = "zavo-tone";

// State shared by main and the audio callback: main fills frequencies, amplitude, rate and limit
// before the callback is registered, and afterwards only reads the two atomics to follow progress
// and to detect the end.
struct ToneState {
    std::vector<double> frequencies;  // per listed channel
    double amplitude = 0.25;
    double rate = 48000.0;
    uint64_t frame = 0;  // audio thread only
    uint64_t limit = 0;  // frames to play; 0: no end
    std::atomic<uint64_t> played{0};
    std::atomic<uint64_t> cycles{0};
};

// Audio callback; the input arguments are unused. Output o is the o-th listed channel, so
// outputCount must not exceed the number of frequencies.
void process(void* user, const float* const*, int32_t, float* const* outputs, int32_t outputCount,
             int32_t frames) {
    auto& t = *static_cast<ToneState*>(user);
    // Counted on every call, including calls after the limit is reached; main counts these
    // trailing calls to decide when to stop.
    t.cycles.fetch_add(1, std::memory_order_relaxed);
    int32_t n = frames;
    // With a limit, n is clamped to what remains so frame never passes limit: limit 240000, frame
    // 239872 and 256 frames give n = 128, and later calls give n = 0.
    if (t.limit > 0)
        n = static_cast<int32_t>(
            std::min<uint64_t>(static_cast<uint64_t>(frames), t.limit - t.frame));
    for (int32_t o = 0; o < outputCount; ++o) {
        const double f = t.frequencies[static_cast<size_t>(o)];
        for (int32_t k = 0; k < n; ++k) {
            // The phase from an exact product keeps the tone clean however long it plays.
            const double cycles =
                std::fmod(f * static_cast<double>(t.frame + static_cast<uint64_t>(k)), t.rate) /
                t.rate;
            outputs[o][k] = static_cast<float>(t.amplitude * std::sin(2.0 * M_PI * cycles));
        }
    }
    t.frame += static_cast<uint64_t>(n);
    // Relaxed is enough because main only reads this as a count for progress and end detection.
    t.played.store(t.frame, std::memory_order_relaxed);
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app{
        "Plays a test tone through the ZAVO server: the base frequency on the first listed\n"
        "channel, twice it on the second, and so on (or the same on all with --same).",
        kProgram};
    std::string channelText = "0,1";
    double frequency = 440.0, amplitude = 0.25, seconds = 5.0;
    double level = 0.0;
    bool same = false;
    CommonOptions common;
    app.add_option("--channels", channelText, "driver output channels, e.g. 0,1 (default: 0,1)")
        ->type_name("LIST");
    app.add_option("--frequency", frequency, "base frequency in Hz (default 440)")
        ->check(between(1.0, 20000.0, "Hz"));
    CLI::Option* amplitudeOption =
        app.add_option("--amplitude", amplitude, "peak amplitude, 0 to 1 (default 0.25)")
            ->check(between(0.0, 1.0));
    app.add_option("--level", level, "peak level in dBFS, e.g. -12 (instead of --amplitude)")
        ->check(between(-120.0, 0.0, "dBFS"))
        ->excludes(amplitudeOption);
    app.add_option("--seconds", seconds, "how long to play; 0: until interrupted (default 5)")
        ->check(atLeast(0.0, "s"));
    app.add_flag("--same", same, "the base frequency on every channel");
    addCommonOptions(app, common);
    if (const int code = parseCommandLine(app, argc, argv); code >= 0) return code;
    // dBFS becomes linear amplitude: -12 dBFS gives 10^(-0.6) ≈ 0.251. Because of excludes, only
    // one of the two options can be given.
    if (app.count("--level") > 0) amplitude = std::pow(10.0, level / 20.0);

    std::vector<int32_t> channels;
    std::string error;
    if (!parseChannelList(channelText, channels, error)) {
        reportError(kProgram, error);
        return kExitUsage;
    }
    catchInterrupts();
    // Declared before the session, which is ended first: no callback outlives its state.
    ToneState tone;
    Session session(kProgram);
    if (!session.attach(common)) return kExitRuntime;
    // A one-output driver with the default list 0,1 plays on output 0 only; an explicit --channels
    // is left as given.
    if (!app.count("--channels") && session.facts().outputChannels == 1) channels = {0};
    if (!session.checkChannels(channels, false)) return kExitRuntime;

    tone.rate = session.facts().sampleRate;
    tone.amplitude = amplitude;
    // 5 s at 48000 Hz gives a limit of 240000 frames; --seconds 0 gives 0, which means play until
    // interrupted.
    tone.limit = static_cast<uint64_t>(std::llround(seconds * tone.rate));
    for (size_t i = 0; i < channels.size(); ++i)
        tone.frequencies.push_back(same ? frequency : frequency * static_cast<double>(i + 1));
    if (!common.quiet) {
        for (size_t i = 0; i < channels.size(); ++i)
            std::fprintf(stderr, "%s: output %d: %.1f Hz at %.1f dBFS\n", kProgram, channels[i],
                         tone.frequencies[i], 20.0 * std::log10(amplitude));
    }
    // Registered before start, with a pointer to tone, which stays alive until main returns.
    zavo_client_set_process_callback(session.client(), process, &tone);
    if (!session.start({}, channels)) return kExitRuntime;

    Progress progress(!common.quiet, seconds);
    // Two cycles beyond the end carry the tone's last samples out.
    constexpr uint64_t kEndCycles = 2;
    uint64_t cyclesAtEnd = 0;
    const auto through = [&] {
        const uint64_t cycles = tone.cycles.load();
        if (tone.limit == 0 || tone.played.load(std::memory_order_relaxed) < tone.limit)
            return false;
        // The first time the limit is seen reached, the current cycle count is latched. The value
        // 0 can serve as "unset" because process increments cycles before it stores played, so
        // cycles is at least 1 by then.
        if (cyclesAtEnd == 0) cyclesAtEnd = cycles;
        return cycles >= cyclesAtEnd + kEndCycles;
    };
    // The result of watchStream becomes main's exit status once the session is stopped and
    // dropouts are reported.
    const int status = watchStream(session, tone.cycles, "the server has stopped asking for audio",
                                   through, [&] {
                                       progress.update(
                                           static_cast<double>(tone.played.load()) / tone.rate);
                                   });
    progress.finish(static_cast<double>(tone.played.load()) / tone.rate);
    session.stop();
    session.reportDropouts();
    return status;
}
