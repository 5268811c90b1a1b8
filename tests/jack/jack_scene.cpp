#include "tests/jack/jack_scene.h"

#include <signal.h>

#include <algorithm>
#include <cmath>

namespace zavo::test {

void JackScene::SetUp() {
    scene_.takeServerRole();
    scene_.registerSimulator();
    set("bufferSize", std::to_string(kCycleFrames));
    if (std::string(ZAVO_SANITIZER_RUNTIME).size() > 0) {
        preload_.emplace("LD_PRELOAD", ZAVO_SANITIZER_RUNTIME);
        // The stock programs' own leaks are not ours.
        // stdbuf puts its own library in front of the run-time.
        sanitizerOptions_.emplace("ASAN_OPTIONS", "detect_leaks=0:verify_asan_link_order=0");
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
    tone.hertz = risingCrossings(sound, channel, begin, end) / tone.seconds;
    for (size_t f = begin; f < end; ++f) tone.peak = std::max(tone.peak, std::fabs(sound.at(f, channel)));
    return tone;
}

}  // namespace zavo::test
