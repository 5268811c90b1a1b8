/*
 * Sets up and tears down the fixture, and provides its helpers: starting an in-process server,
 * server processes and test clients, posting a raw command for a slot, and reading the captured
 * log, the simulator's capture file and its statistics. Child processes live in vectors of
 * unique_ptr owned by the fixture. The references the helpers return therefore stay valid as the
 * vectors grow, until tear-down clears them.
 */
#include "tests/support/server_fixture.h"

#include <sndfile.h>

#include <chrono>
#include <cstdlib>

#include "platform/signal.h"
#include "protocol/protocol.h"
#include "tests/support/statistics_file.h"

namespace zavo::test {

void ServerFixture::SetUp() {
    serverScene_.registerSimulator();
    if (role_ == ServerRole::AtSetUp) serverScene_.takeServerRole();
}

// pause_ goes before server_ because it was built on that server and holds its request loop.
void ServerFixture::TearDown() {
    servers_.clear();
    clients_.clear();
    pause_.reset();
    server_.reset();
}

ZavoServer& ServerFixture::startServer(const char* driver) {
    // The role comes first, so the instance lock and the log capture are in place before the
    // server logs anything; if set-up already took it, this call does nothing.
    serverScene_.takeServerRole();
    server_ = std::make_unique<ZavoServer>(driver, 0);
    return *server_;
}

std::optional<int32_t> ServerFixture::postRaw(ClientSlot& slot, int32_t command) {
    // Opened before the command goes, so that no reply can come unseen.
    Signal reply(slotEventName(SlotEvent::CommandReply, sharedLoad(slot.eventNumber)));
    // The command is stored before the request event fires, so the request loop finds it when it
    // wakes.
    sharedStore(slot.command, command);
    Signal(kRequestEventName).signal();
    // If no reply comes within 10000 ms, `result` is not read and nothing is returned.
    if (!reply.signalAndWait(10000)) return std::nullopt;
    return sharedLoad(slot.result);
}

ChildProcess& ServerFixture::serverProcess(std::vector<std::string> arguments) {
    std::vector<std::string> argv = {ZAVO_RELIABILITY_SERVER};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    servers_.push_back(std::make_unique<ChildProcess>(argv, ChildOptions::conversation()));
    return *servers_.back();
}

ChildProcess& ServerFixture::client(const std::string& name, std::vector<std::string> steps) {
    std::vector<std::string> argv = {ZAVO_TEST_CLIENT, "--name", name, "--no-start"};
    argv.insert(argv.end(), steps.begin(), steps.end());
    clients_.push_back(std::make_unique<ChildProcess>(argv, ChildOptions::conversation()));
    return *clients_.back();
}

std::vector<std::string> ServerFixture::runClient(const std::string& name,
                                                  std::vector<std::string> steps) {
    ChildProcess& c = client(name, std::move(steps));
    // Drains output until readLine yields nothing within 10 s, and only then waits for the process
    // to end.
    while (c.readLine(10000)) {
    }
    c.wait();
    return c.lines();
}

std::pair<ChildProcess&, ChildProcess&> ServerFixture::startTwoPlaying() {
    ChildProcess& a =
        client("a", {"attach", "channels", "-", "0", "output", "0.25", "start", "keep"});
    ChildProcess& b =
        client("b", {"attach", "channels", "-", "1", "output", "0.5", "start", "keep"});
    EXPECT_EQ(a.expect("start").value_or(""), "start 0");
    EXPECT_EQ(b.expect("start").value_or(""), "start 0");
    return {a, b};
}

int ServerFixture::logCountStartingWith(const std::string& prefix) {
    int n = 0;
    // rfind at position 0 only tests the start: with the prefix "open", "opened x" counts and
    // "reopen" does not.
    for (const std::string& l : logLines()) n += l.rfind(prefix, 0) == 0;
    return n;
}

std::vector<float> ServerFixture::readCapture(int& channels) {
    SF_INFO info{};
    SNDFILE* file = sf_open(capturePath().c_str(), SFM_READ, &info);
    // `info` was zeroed, so a file that cannot be opened gives 0 channels and an empty vector.
    channels = info.channels;
    std::vector<float> frames;
    if (file == nullptr) return frames;
    // Sized in samples, not frames: 1000 frames of 2 channels take 2000 floats.
    frames.resize(static_cast<size_t>(info.frames) * info.channels);
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    return frames;
}

int64_t ServerFixture::statistic(const std::string& name) {
    return readStatistic(statsPath(), name);
}

std::string expectLine(ChildProcess& child, const std::string& prefix, int timeoutMs) {
    return child.expect(prefix, timeoutMs).value_or("(nothing)");
}

int64_t expectServerLine(ChildProcess& server, const std::string& text, int timeoutMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // Each read gets only the time still left, so the whole search stays within timeoutMs
        // however many lines go past.
        if (left <= 0) return -1;
        const auto line = server.readLine(static_cast<int>(left));
        if (!line) return -1;
        const auto space = line->find(' ');
        // The text is matched after the first space, and atoll reads the leading digits: "51234
        // ready" with text "ready" returns 51234.
        if (space != std::string::npos && line->compare(space + 1, text.size(), text) == 0)
            return std::atoll(line->c_str());
    }
}

int64_t monotonicMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace zavo::test
