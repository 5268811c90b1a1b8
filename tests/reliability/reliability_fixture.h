#pragma once
// Faults with real processes: the bundled simulator registered in a temporary registry root,
// a private object namespace per test, client processes through the client library, and the
// server either in this process or as a process of its own (to be killed).

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/server/server_fixture.h"

namespace zavo::test {

class ReliabilityFixture : public ServerFixture {
protected:
    // A test may run its servers as processes of its own: the instance lock stays free
    // until it starts one in this process.
    ReliabilityFixture() { serverAtSetUp_ = false; }

    void TearDown() override {
        servers_.clear();
        ServerFixture::TearDown();
    }

    const std::string& objectNamespace() const { return serverScene_.objectNamespace(); }
    void removeSetting(const std::string& name) { std::filesystem::remove(settingsDir() / name); }

    // A server process of its own; prints "ready" once it serves.
    ChildProcess& serverProcess(std::vector<std::string> arguments = {}) {
        std::vector<std::string> argv = {ZAVO_RELIABILITY_SERVER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        servers_.push_back(std::make_unique<ChildProcess>(argv, ChildOptions::conversation()));
        return *servers_.back();
    }

    int logCountStartingWith(const std::string& prefix) {
        int n = 0;
        for (const std::string& l : logLines()) n += l.rfind(prefix, 0) == 0;
        return n;
    }

    // Two started clients whose outputs stay apart: a plays 0.25 on output 0, b 0.5 on
    // output 1. Both run until their input ends.
    std::pair<ChildProcess&, ChildProcess&> startTwoPlaying() {
        ChildProcess& a =
            client("a", {"attach", "channels", "-", "0", "output", "0.25", "start", "keep"});
        ChildProcess& b =
            client("b", {"attach", "channels", "-", "1", "output", "0.5", "start", "keep"});
        EXPECT_EQ(a.expect("start").value_or(""), "start 0");
        EXPECT_EQ(b.expect("start").value_or(""), "start 0");
        return {a, b};
    }

    // One command through the simulator's control channel; its answer line.
    std::string control(const std::string& command) { return simulatorControl(settingsDir(), command); }

private:
    std::vector<std::unique_ptr<ChildProcess>> servers_;
};

// The next line of `child` that starts with `prefix`, or "(nothing)" on time-out.
inline std::string expectLine(ChildProcess& child, const std::string& prefix,
                              int timeoutMs = 10000) {
    return child.expect(prefix, timeoutMs).value_or("(nothing)");
}

// Reads a server process's lines ("<ms> <text>") until one whose text starts with `text`;
// its time stamp (CLOCK_MONOTONIC, ms), or -1 on time-out.
inline int64_t expectServerLine(ChildProcess& server, const std::string& text,
                                int timeoutMs = 10000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0) return -1;
        const auto line = server.readLine(static_cast<int>(left));
        if (!line) return -1;
        const auto space = line->find(' ');
        if (space != std::string::npos && line->compare(space + 1, text.size(), text) == 0)
            return std::atoll(line->c_str());
    }
}

inline int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zavo::test
