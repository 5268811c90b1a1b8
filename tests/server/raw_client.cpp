// A client process that speaks the protocol by hand (tests/support/raw_client.h), for the
// tests where a client must be a process of its own: one that dies while claiming or
// attaching, gives its claim back without a Detach, or repeats a refused Attach. Each step
// prints one line.
//
//   raw_client [--name N] STEP...
//   steps: claim INDEX lock|oldlock|nolock ("claim <index>", -1 when none was had; oldlock:
//          the lock taken but not marked held in the slot) |
//          post CODE ("post <result>", or "post none" when no reply event came within 5 s) |
//          giveback (inUse back to 0 and the lock let go, without a Detach) |
//          flood COUNT (claims a free slot and posts Attach, COUNT times: "flood <answered>
//          <accepted>"; an accepted Attach is detached again) |
//          keepalive (writes 0 to keepAlive) | sleep MS | wait (one line from stdin) |
//          keep (stdin lines as further steps until the end of input)

#include "tests/support/raw_client.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> steps(argv + 1, argv + argc);
    std::string name = "raw client";
    if (steps.size() >= 2 && steps[0] == "--name") {
        name = steps[1];
        steps.erase(steps.begin(), steps.begin() + 2);
    }
    zavo::test::RawClient client;
    if (!client.open()) {
        std::printf("open failed\n");
        return 1;
    }
    auto say = [](const std::string& line) {
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
    };
    for (size_t k = 0; k < steps.size(); ++k) {
        const std::string step = steps[k];
        auto next = [&] { return k + 1 < steps.size() ? steps[++k] : std::string(); };
        if (step == "claim") {
            const int index = std::atoi(next().c_str());
            const std::string lock = next();
            say("claim " + std::to_string(client.claim(index, name, lock != "nolock",
                                                       lock == "lock")));
        } else if (step == "post") {
            const auto result = client.post(std::atoi(next().c_str()));
            say("post " + (result ? std::to_string(*result) : std::string("none")));
        } else if (step == "giveback") {
            client.giveBack();
            say("giveback");
        } else if (step == "flood") {
            const long count = std::atol(next().c_str());
            long answered = 0, accepted = 0;
            for (long n = 0; n < count; ++n) {
                if (client.claim(-1, name, false) < 0) continue;
                const auto result = client.post(zavo::kCommandAttach, 1000);
                answered += result.has_value();
                if (result == 1) {
                    ++accepted;
                    client.post(zavo::kCommandDetach, 1000);
                }
            }
            client.leave();
            say("flood " + std::to_string(answered) + " " + std::to_string(accepted));
        } else if (step == "keepalive") {
            client.keepAlive();
            say("keepalive");
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next().c_str())));
            say("sleep");
        } else if (step == "wait") {
            std::string line;
            std::getline(std::cin, line);
        } else if (step == "keep") {
            std::string line;
            if (!std::getline(std::cin, line)) break;
            std::istringstream words(line);
            std::string w;
            while (words >> w) steps.push_back(w);
            steps.push_back("keep");
        } else {
            say("unknown " + step);
            return 2;
        }
    }
    return 0;
}
