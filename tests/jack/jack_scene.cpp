#include "tests/jack/jack_scene.h"

#include <signal.h>

#include <algorithm>
#include <cmath>

namespace zavo::test {

void JackScene::SetUp() {
    scene_.takeServerRole();
    scene_.registerSimulator();
    set("bufferSize", std::to_string(kCycleFrames));
    const std::string runtime = ZAVO_SANITIZER_RUNTIME;
    if (!runtime.empty()) preload_.emplace("LD_PRELOAD", runtime.c_str());
    if (runtime.find("asan") != std::string::npos) {
        // The stock programs' own leaks are not ours; stdbuf puts its own library in front
        // of the run-time.
        sanitizerOptions_.emplace("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
    } else if (runtime.find("tsan") != std::string::npos) {
        // JACK2's example programs close their clients from their signal handlers, as they
        // always have; the suppressions name the libraries the sanitizer cannot see into.
        const std::string options =
            std::string("report_signal_unsafe=0:suppressions=") + ZAVO_TSAN_SUPPRESSIONS;
        sanitizerOptions_.emplace("TSAN_OPTIONS", options.c_str());
    }
}

void JackScene::startServer() { server_ = std::make_unique<ZavoServer>("ZAVO Simulator", 0); }

Sound JackScene::capturedAfterClose() {
    EXPECT_TRUE(waitForLog("ZAVO driver closed.")) << scene_.log().text();
    return readSound(capturePath());
}

std::unique_ptr<ChildProcess> JackScene::launch(const std::vector<std::string>& command,
                                                const ChildOptions& options) {
    std::vector<std::string> line = {ZAVO_JACK_TOOL, "stdbuf", "-oL"};
    line.insert(line.end(), command.begin(), command.end());
    auto child = std::make_unique<ChildProcess>(line, options);
    return child->started() ? std::move(child) : nullptr;
}

bool JackScene::connect(const std::string& from, const std::string& to, bool on) {
    ProgramRun last;
    const bool done = waitUntil(
        [&] {
            last = run({on ? "jack_connect" : "jack_disconnect", from, to}, 10000);
            return last.exitCode == 0;
        },
        10000);
    if (!done) ADD_FAILURE() << (on ? "jack_connect " : "jack_disconnect ") << from << " " << to
                             << ": " << last.out << last.err;
    return done;
}

void JackScene::interrupt(ChildProcess& program) {
    program.kill(SIGINT);
    if (!program.wait(10000)) {
        ADD_FAILURE() << "the program did not end on SIGINT";
        program.kill(SIGKILL);
    }
}

Tone toneOn(const Sound& sound, int channel) {
    Tone tone;
    size_t begin = 0, end = sound.frameCount();
    while (begin < end && sound.at(begin, channel) == 0.0f) ++begin;
    while (end > begin && sound.at(end - 1, channel) == 0.0f) --end;
    if (end <= begin || sound.rate <= 0) return tone;
    tone.seconds = static_cast<double>(end - begin) / sound.rate;
    // The pitch over the frames that sound: a cycle the program was late for (on a loaded or
    // sanitised machine) is a stretch of silence, not a slower tone. A few zeros in a row
    // are the tone's own.
    size_t sounding = end - begin, zeros = 0;
    for (size_t f = begin; f <= end; ++f) {
        if (f < end && sound.at(f, channel) == 0.0f) {
            ++zeros;
            continue;
        }
        if (zeros >= 32) sounding -= zeros;
        zeros = 0;
        if (f < end) tone.peak = std::max(tone.peak, std::fabs(sound.at(f, channel)));
    }
    tone.hertz = risingCrossings(sound, channel, begin, end) * static_cast<double>(sound.rate) /
                 static_cast<double>(sounding);
    return tone;
}

}  // namespace zavo::test
