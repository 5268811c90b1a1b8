#pragma once
// A JACK server with its dummy backend, started and stopped by the test under a name of its
// own (so that tests running side by side never meet), and a JACK client in a process of its
// own that feeds the ZAVO JACK driver's inputs and records its outputs.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/plugins_jack/jack_ramp.h"
#include "tests/support/child_process.h"

namespace zavo::test {

class JackServer {
public:
    explicit JackServer(int period = 256) {
        static int counter = 0;
        name_ = "zavotest" + std::to_string(::getpid()) + "n" + std::to_string(counter++);
        // Synchronous: each period waits (up to the time-out) for every client, so a test
        // machine under load makes periods late rather than lose them. No device reservation
        // over D-Bus, and no client may start a server of its own.
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        ::setenv("JACK_NO_START_SERVER", "1", 1);
        if (std::string(ZAVO_JACKD).empty()) return;
        process_ =
            ChildProcess::start(ZAVO_JACKD_LAUNCHER, {ZAVO_JACKD, "--name", name_, "--no-realtime",
                                                      "--sync", "--timeout", "4000", "-d", "dummy",
                                                      "-r", "48000", "-p", std::to_string(period)});
        // Up once a client can join it.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (process_ && std::chrono::steady_clock::now() < deadline) {
            jack_status_t status{};
            jack_client_t* probe =
                jack_client_open(client("probe").c_str(),
                                 static_cast<jack_options_t>(JackNoStartServer | JackServerName),
                                 &status, name_.c_str());
            if (probe != nullptr) {
                jack_client_close(probe);
                up_ = true;
                break;
            }
            if (process_->wait(100)) break;  // jackd gave up
        }
    }
    ~JackServer() {
        if (!process_) return;
        process_->kill(SIGTERM);
        if (!process_->wait(10000)) process_->kill(SIGKILL);
    }
    JackServer(const JackServer&) = delete;
    JackServer& operator=(const JackServer&) = delete;

    bool up() const { return up_; }
    const std::string& name() const { return name_; }
    // A client name of this server's own. JACK names a client's sockets after the client
    // alone, so clients of servers running side by side must not share names.
    std::string client(const std::string& role) const { return name_ + role; }
    std::string log() const { return process_ ? process_->output() + process_->errorOutput() : ""; }

private:
    std::string name_;
    std::unique_ptr<ChildProcess> process_;
    bool up_ = false;
};

// The tests' JACK client, in a process of its own (jack_peer): it plays the ramp on to_zavo
// and records from_1 and from_2.
class JackPeer {
public:
    JackPeer(const JackServer& server, std::string file)
        : name_(server.client("peer")), file_(std::move(file)) {
        process_ = ChildProcess::start(ZAVO_JACK_PEER, {server.name(), name_, file_});
        active_ = process_ && process_->readLine(15000).value_or("") == "ready";
    }
    ~JackPeer() { stop(); }
    JackPeer(const JackPeer&) = delete;
    JackPeer& operator=(const JackPeer&) = delete;

    bool active() const { return active_; }
    const std::string& name() const { return name_; }
    // Frames of from_1 so far that were not silent.
    size_t soundFrames() {
        // What has arrived by now; the peer writes a line every 50 ms.
        while (process_ && !stopped_) {
            const auto line = process_->readLine(5);
            if (!line) break;
            if (line->rfind("sound ", 0) == 0) sound_ = std::stoul(line->substr(6));
        }
        return sound_;
    }
    // Ends the client; afterwards received() holds everything that arrived.
    void stop() {
        if (!process_ || stopped_) return;
        stopped_ = true;
        process_->kill(SIGTERM);
        if (!process_->wait(10000)) process_->kill(SIGKILL);
        std::ifstream in(file_, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
        frames_.resize(bytes.size() / sizeof(float));
        std::memcpy(frames_.data(), bytes.data(), frames_.size() * sizeof(float));
    }
    std::vector<float> received(int channel) const {
        std::vector<float> samples;
        for (size_t i = static_cast<size_t>(channel); i < frames_.size(); i += 2)
            samples.push_back(frames_[i]);
        return samples;
    }

private:
    std::string name_;
    std::string file_;
    std::unique_ptr<ChildProcess> process_;
    bool active_ = false;
    bool stopped_ = false;
    size_t sound_ = 0;
    std::vector<float> frames_;
};

}  // namespace zavo::test
