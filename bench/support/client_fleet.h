#pragma once
// N client processes of bench_client, each attached, copying its 2 inputs to 2 outputs and
// started; or N JACK clients doing the same (jack_bench_client, run through zavo-jack).
// Dropping them stops, detaches and ends them.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace zavo::bench {

class ClientFleet {
public:
    ClientFleet() = default;
    ~ClientFleet() { stop(); }
    ClientFleet(const ClientFleet&) = delete;
    ClientFleet& operator=(const ClientFleet&) = delete;

    // Starts `count` clients, one after the other, each once the one before is ready, each
    // copying `channels` inputs to as many outputs. With a ring file, client i records its
    // callbacks as record i of it. False (error() says why) when one could not be started or
    // did not get ready.
    // With `jackClient` (the command that runs jack_bench_client, through zavo-jack), JACK
    // clients instead, with 2 channels.
    bool start(int count, const std::string& ringFile = {}, int channels = 2,
               const std::vector<std::string>& jackClient = {});
    std::vector<pid_t> pids() const;
    // Closes their input, which ends them, and waits for them.
    void stop();
    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& text);

    std::vector<std::unique_ptr<test::ChildProcess>> clients_;
    std::string error_;
};

}  // namespace zavo::bench
