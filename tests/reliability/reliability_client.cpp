// A client process for the fault, load and soak runs, driven by its command line and by
// lines on its standard input. Each step prints one line "<step> <status> [<value>]"; the
// library's callbacks print "reset <status>" and "server <event>".
//
//   reliability_client [--name N] [--no-start] [--timeout MS] STEP...
//   steps: attach | detach | start | stop | channels IN OUT (comma lists or -) |
//          output VALUE (a constant on every wanted output) |
//          timecode (the time of each cycle, see below) | sleep MS | slot | facts |
//          wait (read one line from stdin) | kill (SIGKILL itself) |
//          keep (read stdin lines as further steps until end of input)
//
// timecode: every output carries, in each cycle, the CLOCK_MONOTONIC time of the cycle's
// callback in whole milliseconds modulo 2^22, divided by 2^23: exact in a float, so a
// recording of the outputs tells when each buffer was made.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zavo/zavo_client.hpp"

namespace {

std::mutex outputMutex;

void say(const std::string& line) {
    std::lock_guard<std::mutex> lock(outputMutex);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

std::atomic<float> constant{0.0f};
std::atomic<bool> timecode{false};

void process(void*, const float* const*, int32_t, float* const* outputs, int32_t outputCount,
             int32_t frames) {
    float value = constant.load();
    if (timecode.load()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        value = static_cast<float>(ms % (int64_t{1} << 22)) / static_cast<float>(1 << 23);
    }
    for (int32_t o = 0; o < outputCount; ++o)
        for (int32_t f = 0; f < frames; ++f) outputs[o][f] = value;
}

void resetDone(void*, int32_t status) {
    say("reset " + std::to_string(status));
}
void serverEvent(void*, int32_t event) {
    say("server " + std::to_string(event));
}

std::vector<int32_t> parseList(const std::string& text) {
    std::vector<int32_t> out;
    if (text == "-") return out;
    std::stringstream s(text);
    std::string item;
    while (std::getline(s, item, ',')) out.push_back(std::atoi(item.c_str()));
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> steps(argv + 1, argv + argc);
    std::string name = "reliability client";
    bool startServer = true;
    int timeout = 0;
    size_t i = 0;
    for (; i < steps.size(); ++i) {
        if (steps[i] == "--name" && i + 1 < steps.size())
            name = steps[++i];
        else if (steps[i] == "--no-start")
            startServer = false;
        else if (steps[i] == "--timeout" && i + 1 < steps.size())
            timeout = std::atoi(steps[++i].c_str());
        else
            break;
    }
    steps.erase(steps.begin(), steps.begin() + static_cast<long>(i));

    zavo::client::Client client(name, startServer, timeout);
    client.setProcessCallback(process, nullptr);
    client.setResetCallback(resetDone, nullptr);
    client.setServerCallback(serverEvent, nullptr);

    auto next = [&](size_t& k) -> std::string { return k + 1 < steps.size() ? steps[++k] : ""; };
    for (size_t k = 0; k < steps.size(); ++k) {
        const std::string step = steps[k];
        int32_t status = 0;
        std::string value;
        if (step == "attach") {
            status = client.attach();
            value = status == 0 ? std::to_string(client.slot()) : client.lastError();
        } else if (step == "detach") {
            status = client.detach();
        } else if (step == "start") {
            status = client.start();
        } else if (step == "stop") {
            status = client.stop();
        } else if (step == "channels") {
            const auto in = parseList(next(k));
            const auto out = parseList(next(k));
            status = client.setChannels(in, out);
        } else if (step == "output") {
            constant = static_cast<float>(std::atof(next(k).c_str()));
            timecode = false;
        } else if (step == "timecode") {
            timecode = true;
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next(k).c_str())));
        } else if (step == "slot") {
            value = std::to_string(client.slot());
        } else if (step == "facts") {
            const ZavoDriverFacts f = client.facts();
            value = std::to_string(f.bufferSize) + " " + std::to_string(f.driverRunning);
        } else if (step == "wait") {
            std::string line;
            std::getline(std::cin, line);
        } else if (step == "kill") {
            ::kill(::getpid(), SIGKILL);
        } else if (step == "keep") {
            std::string line;
            if (!std::getline(std::cin, line)) break;  // end of input ends the program
            std::istringstream words(line);
            std::string w;
            while (words >> w) steps.push_back(w);
            steps.push_back("keep");
            continue;
        } else {
            say("unknown " + step);
            return 2;
        }
        say(step + " " + std::to_string(status) + (value.empty() ? "" : " " + value));
    }
    return 0;
}
