#pragma once
// What the JACK tests share: a server on the simulated device hosted in the test process, and
// JACK programs run unchanged through zavo-jack as child processes. What they play is read back
// from the simulator's capture file once the driver has closed.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/server_scene.h"
#include "tests/support/sound_files.h"

namespace zavo::test {

class JackScene : public ::testing::Test {
public:
    // Long cycles leave a loaded or sanitised machine time to spare: the simulator keeps real
    // time, and a cycle a client is late for goes out without its output.
    static constexpr int kCycleFrames = 4096;

protected:
    void SetUp() override;
    void TearDown() override { server_.reset(); }

    void set(const std::string& name, const std::string& value) { scene_.setSetting(name, value); }
    std::string scratch(const std::string& name) const { return (scene_.root() / name).string(); }
    void startServer();
    ZavoServer& server() { return *server_; }
    bool waitForLog(const std::string& line, int timeoutMs = 10000) {
        return scene_.log().waitFor(line, timeoutMs);
    }

    // The simulator's outputs go to this file from the next driver open on.
    std::string capturePath() { return scratch("capture.wav"); }
    void captureOutputs() { set("capture", capturePath()); }
    // Complete once the last client has left and the driver is closed.
    Sound capturedAfterClose();

    // A program through zavo-jack (with its output line-buffered, as on a terminal, so that
    // a program stopped by a signal has said what it saw); a stock program, built with a
    // sanitizer, needs the sanitizer's run-time loaded first.
    std::unique_ptr<ChildProcess> launch(const std::vector<std::string>& command,
                                         const ChildOptions& options = {});
    ProgramRun run(const std::vector<std::string>& command, int timeoutMs = 30000) {
        return finishRun(launch(command), timeoutMs);
    }
    // jack_connect (or jack_disconnect) from another process; a port that a program has just
    // started to register is waited for, as a user would try again. Whether it succeeded.
    bool connect(const std::string& from, const std::string& to, bool on = true);
    // Stops a program that runs until interrupted, the way a user does (Ctrl-C), and waits
    // for its end.
    static void interrupt(ChildProcess& program);

    ServerScene scene_{"jack"};

private:
    std::unique_ptr<ZavoServer> server_;
    std::optional<ScopedEnvironment> preload_, sanitizerOptions_;
};

// Seconds of a tone, as the simulator's capture holds it: the span between the first and the
// last sound on `channel`, and its pitch.
struct Tone {
    double seconds = 0;
    double hertz = 0;
    float peak = 0;
};
Tone toneOn(const Sound& sound, int channel);

}  // namespace zavo::test
