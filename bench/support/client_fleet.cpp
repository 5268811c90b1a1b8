/*
 * Starts client processes one at a time, keeps each in clients_ and records the first failure in
 * error_. start builds each command line, launches the child and waits for its "ready" line before
 * starting the next. stop closes every child's input before waiting on any of them. pids gives
 * their process ids for the processor-time readings.
 */
#include "bench/support/client_fleet.h"

namespace zavo::bench {

bool ClientFleet::start(int count, const std::string& ringFile, int channels,
                        const std::vector<std::string>& jackClient) {
    for (int i = 0; i < count; ++i) {
        std::vector<std::string> command = {ZAVO_BENCH_CLIENT, "--name", "bench " + std::to_string(i),
                                            "--channels", std::to_string(channels)};
        if (!jackClient.empty()) {
            // A JACK command replaces the default command wholly, so --name and --channels are not
            // passed and those clients keep their own channel count.
            command = jackClient;
            command.insert(command.end(), {"--server", "zavo"});
        }
        if (!ringFile.empty())
            command.insert(command.end(), {"--ring", ringFile, "--index", std::to_string(i)});
        auto client = std::make_unique<test::ChildProcess>(command, test::ChildOptions::conversation());
        if (!client->started()) return fail("cannot start " + command.front());
        clients_.push_back(std::move(client));
        // One at a time: attaching is serialised by the server anyway, and a client that
        // fails is easier to name.
        const auto line = clients_.back()->readLine(15000);
        // rfind at position 0 only checks that the line starts with "ready", so "ready 2" is
        // accepted too.
        if (!line || line->rfind("ready", 0) != 0)
            return fail("client " + std::to_string(i) + ": " + line.value_or("no answer"));
    }
    return true;
}

std::vector<pid_t> ClientFleet::pids() const {
    std::vector<pid_t> out;
    for (const auto& c : clients_) out.push_back(c->pid());
    return out;
}

void ClientFleet::stop() {
    for (auto& c : clients_) c->closeInput();
    for (auto& c : clients_) c->finish(10000);
    clients_.clear();
}

bool ClientFleet::fail(const std::string& text) {
    error_ = text;
    return false;
}

}  // namespace zavo::bench
