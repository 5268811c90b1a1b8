// A client process for the server's, fault and load tests, driven by its command line and by
// lines on its standard input. Each step prints one line "<step> <status> [<value>]";
// callbacks print "rate-changed <rate>", "message <selector>", "reset <status>" and
// "server <event>".
//
//   test_client [--name N] [--no-start] [--timeout MS] STEP...
//   steps: attach | detach | start | stop | channels IN OUT (comma lists or -) |
//          can RATE | rate RATE | clock I | future SEL | post CODE | sleep MS |
//          answer SEL VALUE (the host's answer to a driver message) |
//          delay-answer MS (the next driver message is answered MS late, then "answered SEL") |
//          output VALUE (constant written to every wanted output) | copy (inputs to outputs) |
//          timecode (the time of each cycle, see below) | slot | facts | wait (read one line from
//          stdin) | kill (SIGKILL itself) | keep (read stdin lines as further steps until end
//          of input) |
//          stall MS EVERY (the process callback sleeps MS in every EVERY-th cycle; 0 0: no more) |
//          busy PERCENT EVERY (in every EVERY-th cycle the process callback works, busy, until
//          PERCENT % of the period has passed since the cycle's time stamp; after attach) |
//          work PERCENT (then every callback works, busy, PERCENT % of a period more; after
//          attach) |
//          cyclecode (the number of each cycle, see below) |
//          cycles N (waits, up to 10 s, until the process callback has run N more times;
//          prints "cycles <status> N", status -1 when they did not come) |
//          replytimes (prints "replytimes <status> N:NS ...": for each cycle N of the first
//          kReplyTimes that the callback ran for with cyclecode on, how long after the
//          cycle's time stamp it returned, in ns) |
//          xruns (the xrun callback prints "xrun <kind> <count>") |
//          spin PCT (after attach: the process callback busy-loops PCT % of the period; prints
//          the time in ns) |
//          counters (prints "counters <status> <woken> <late> <missed> <incomplete>") |
//          load (prints "load <status> <mean> <max> <server mean> <cycle mean> <status>
//          <cycle mean>", the client library's shares of the period, the last two from
//          zavo_client_cycle_load) |
//          stamps (prints "stamps <status> <cycles> <faults>": cycles whose time stamps the
//          callback read, and those whose sample position did not follow the previous one's
//          by whole buffers or whose time did not advance by as many periods)
//
// timecode: every output carries, in each cycle, the CLOCK_MONOTONIC time of the cycle's
// callback in whole milliseconds modulo 2^22, divided by 2^23: exact in a float, so a
// recording of the outputs tells when each buffer was made.
// cyclecode: every output carries, in each cycle, (n + 1) / 2^20, where n is the cycle's
// number since the driver started (its sample position over the buffer size): a recording
// of the outputs tells which cycle each buffer was made for.

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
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

struct HostState {
    std::mutex answersMutex;
    std::map<int32_t, int32_t> answers;
    std::atomic<float> constant{0.0f};
    std::atomic<bool> copy{false};
    std::atomic<bool> timecode{false};
    std::atomic<int> answerDelayMs{0};
    std::atomic<int> stallMs{0};
    std::atomic<int> stallEvery{0};
    std::atomic<int64_t> busyNs{0};
    int stallCount = 0;  // audio thread only
    std::atomic<bool> cyclecode{false};
    std::atomic<int64_t> busyUntilNs{0};  // after the cycle's stamp; 0: not busy
    std::atomic<int> busyEvery{0};
    std::atomic<int64_t> workNs{0};
    int busyCount = 0;  // audio thread only
    // With cyclecode: when the callback of cycle n returned, after its stamp (0: none).
    static constexpr int kReplyTimes = 512;
    std::atomic<int64_t> replyNs[kReplyTimes] = {};
    // The cycle's time stamps, checked on the audio thread.
    std::atomic<uint64_t> stampedCycles{0};
    std::atomic<uint64_t> stampFaults{0};
    int64_t lastStampNs = -1, lastPosition = -1;  // audio thread only
    int64_t periodNs = -1;                         // from the first two stamps
    // Callbacks run so far, for the step that waits for cycles.
    std::mutex cyclesMutex;
    std::condition_variable cyclesRan;
    uint64_t cycles = 0;
};

HostState host;
zavo::client::Client* hostClient = nullptr;

void checkStamps(int32_t frames) {
    int64_t ns = 0, position = 0;
    if (hostClient == nullptr || hostClient->cycleTime(&ns, &position) != ZAVO_OK) return;
    if (host.lastPosition >= 0) {
        // A wake slept through on a busy machine, or cycles the device dropped, put this
        // cycle whole buffers on; its time is then as many periods on, within half a period.
        const int64_t advanced = position - host.lastPosition, took = ns - host.lastStampNs;
        const int64_t buffers =
            frames > 0 && advanced > 0 && advanced % frames == 0 ? advanced / frames : 0;
        if (buffers > 0 && host.periodNs < 0) host.periodNs = took / buffers;
        if (buffers == 0 || took <= 0 ||
            std::llabs(took - buffers * host.periodNs) > host.periodNs / 2)
            host.stampFaults.fetch_add(1);
    }
    host.lastStampNs = ns;
    host.lastPosition = position;
    host.stampedCycles.fetch_add(1);
}

void busyUntil(std::chrono::steady_clock::time_point until) {
    // The first time: ordinary scheduling. The server's real-time threads must be able to
    // take the processor from a client that spins for most of each period, and a real-time
    // spinner that busy would run into the kernel's real-time throttling (95 % of each
    // second), which stops it, and any real-time thread beside it, at random moments.
    // What the machine's other work costs the client is seen in its reply times.
    static thread_local bool lowered = false;
    if (!lowered) {
        lowered = true;
        const sched_param ordinary{};
        pthread_setschedparam(pthread_self(), SCHED_OTHER, &ordinary);
    }
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Until `sinceStampNs` after the cycle's time stamp.
void busySinceStamp(int64_t sinceStampNs) {
    int64_t stamp = 0, position = 0;
    if (hostClient == nullptr || hostClient->cycleTime(&stamp, &position) != ZAVO_OK) return;
    const std::chrono::nanoseconds until(stamp + sinceStampNs);
    busyUntil(std::chrono::steady_clock::time_point(until));
}

void process(void*, const float* const* inputs, int32_t inputCount, float* const* outputs,
             int32_t outputCount, int32_t frames) {
    checkStamps(frames);
    // A busy loop, not a sleep: the processor is taken, as a heavy host takes it.
    if (const int64_t busy = host.busyNs.load(); busy > 0) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(busy);
        while (std::chrono::steady_clock::now() < until) {
        }
    }
    if (const int every = host.stallEvery.load(); every > 0 && ++host.stallCount % every == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(host.stallMs.load()));
    if (const int every = host.busyEvery.load(); every > 0 && ++host.busyCount % every == 0)
        busySinceStamp(host.busyUntilNs.load());
    if (const int64_t work = host.workNs.load(); work > 0)
        busyUntil(std::chrono::steady_clock::now() + std::chrono::nanoseconds(work));
    const bool copy = host.copy.load();
    float constant = host.constant.load();
    if (host.cyclecode.load()) {
        int64_t stamp = 0, position = 0;
        if (hostClient->cycleTime(&stamp, &position) == ZAVO_OK && frames > 0)
            constant = static_cast<float>(position / frames % ((1 << 20) - 1) + 1) /
                       static_cast<float>(1 << 20);
    }
    if (host.timecode.load()) {
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
        constant = static_cast<float>(ms % (int64_t{1} << 22)) / static_cast<float>(1 << 23);
    }
    for (int32_t o = 0; o < outputCount; ++o)
        for (int32_t f = 0; f < frames; ++f)
            outputs[o][f] = copy ? (o < inputCount ? inputs[o][f] : 0.0f) : constant;
    if (host.cyclecode.load()) {
        int64_t stamp = 0, position = 0;
        if (hostClient->cycleTime(&stamp, &position) == ZAVO_OK && frames > 0 && position >= 0 &&
            position / frames < HostState::kReplyTimes) {
            const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count();
            host.replyNs[position / frames].store(std::max<int64_t>(now - stamp, 1));
        }
    }
    {
        std::lock_guard<std::mutex> lock(host.cyclesMutex);
        ++host.cycles;
    }
    host.cyclesRan.notify_all();
}

void rateChanged(void*, double rate) {
    std::ostringstream s;
    s << "rate-changed " << rate;
    say(s.str());
}

int32_t message(void*, int32_t selector) {
    say("message " + std::to_string(selector));
    if (const int delay = host.answerDelayMs.exchange(0); delay > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        say("answered " + std::to_string(selector));
    }
    std::lock_guard<std::mutex> lock(host.answersMutex);
    auto it = host.answers.find(selector);
    return it == host.answers.end() ? 1 : it->second;
}

void resetDone(void*, int32_t status) {
    say("reset " + std::to_string(status));
}

void serverEvent(void*, int32_t event) {
    say("server " + std::to_string(event));
}

void xrun(void*, int32_t kind, uint32_t count) {
    say("xrun " + std::to_string(kind) + " " + std::to_string(count));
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
    std::string name = "test client";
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
    hostClient = &client;
    client.setProcessCallback(process, nullptr);
    client.setRateCallback(rateChanged, nullptr);
    client.setMessageCallback(message, nullptr);
    client.setResetCallback(resetDone, nullptr);
    client.setServerCallback(serverEvent, nullptr);

    auto next = [&](size_t& k) -> std::string { return k + 1 < steps.size() ? steps[++k] : ""; };
    for (size_t k = 0; k < steps.size(); ++k) {
        const std::string step = steps[k];  // a copy: keep appends to steps
        int32_t status = 0;
        std::string value;
        if (step == "attach") {
            status = client.attach();
            value = std::to_string(client.slot());
            if (status != 0) value = client.lastError();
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
        } else if (step == "can") {
            status = client.canSampleRate(std::atof(next(k).c_str()));
        } else if (step == "rate") {
            status = client.setSampleRate(std::atof(next(k).c_str()));
        } else if (step == "clock") {
            status = client.setClockSource(std::atoi(next(k).c_str()));
        } else if (step == "future") {
            int32_t answer = 0;
            status = client.future(std::atoi(next(k).c_str()), nullptr, 0, &answer);
            value = std::to_string(answer);
        } else if (step == "post") {
            int32_t result = 0;
            status = client.postCommand(std::atoi(next(k).c_str()), &result);
            value = std::to_string(result);
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(next(k).c_str())));
        } else if (step == "answer") {
            const int32_t selector = std::atoi(next(k).c_str());
            const int32_t answer = std::atoi(next(k).c_str());
            std::lock_guard<std::mutex> lock(host.answersMutex);
            host.answers[selector] = answer;
        } else if (step == "delay-answer") {
            host.answerDelayMs = std::atoi(next(k).c_str());
        } else if (step == "output") {
            host.constant = static_cast<float>(std::atof(next(k).c_str()));
            host.copy = false;
            host.timecode = false;
        } else if (step == "timecode") {
            host.timecode = true;
        } else if (step == "slot") {
            value = std::to_string(client.slot());
        } else if (step == "copy") {
            host.copy = true;
        } else if (step == "facts") {
            const ZavoDriverFacts f = client.facts();
            std::ostringstream s;
            s << f.sampleRate << ' ' << f.inputChannels << ' ' << f.outputChannels << ' '
              << f.bufferSize << ' ' << f.outputReadySupported;
            value = s.str();
        } else if (step == "stall") {
            host.stallMs = std::atoi(next(k).c_str());
            host.stallEvery = std::atoi(next(k).c_str());
        } else if (step == "busy") {
            const double percent = std::atof(next(k).c_str());
            const int every = std::atoi(next(k).c_str());
            const ZavoDriverFacts f = client.facts();
            const double periodNs = f.sampleRate > 0 ? 1e9 * f.bufferSize / f.sampleRate : 0;
            host.busyUntilNs = static_cast<int64_t>(periodNs * percent / 100.0);
            host.busyEvery = every;
        } else if (step == "work") {
            const double percent = std::atof(next(k).c_str());
            const ZavoDriverFacts f = client.facts();
            const double periodNs = f.sampleRate > 0 ? 1e9 * f.bufferSize / f.sampleRate : 0;
            host.workNs = static_cast<int64_t>(periodNs * percent / 100.0);
        } else if (step == "cyclecode") {
            host.cyclecode = true;
        } else if (step == "cycles") {
            const uint64_t more = std::strtoull(next(k).c_str(), nullptr, 10);
            std::unique_lock<std::mutex> lock(host.cyclesMutex);
            const uint64_t until = host.cycles + more;
            const bool came = host.cyclesRan.wait_for(lock, std::chrono::seconds(10),
                                                      [&] { return host.cycles >= until; });
            status = came ? 0 : -1;
            value = std::to_string(more);
        } else if (step == "replytimes") {
            for (int n = 0; n < HostState::kReplyTimes; ++n)
                if (const int64_t ns = host.replyNs[n].load(); ns != 0)
                    value += (value.empty() ? "" : " ") + std::to_string(n) + ":" +
                             std::to_string(ns);
        } else if (step == "xruns") {
            client.setXrunCallback(xrun, nullptr);
        } else if (step == "spin") {
            const double share = std::atof(next(k).c_str()) / 100.0;
            const ZavoDriverFacts f = client.facts();
            host.busyNs = f.sampleRate > 0
                              ? static_cast<int64_t>(share * f.bufferSize / f.sampleRate * 1e9)
                              : 0;
            value = std::to_string(host.busyNs.load());
        } else if (step == "load") {
            ZavoLoadShares shares{};
            status = client.load(&shares);
            std::ostringstream s;
            // The whole cycle also as zavo_client_cycle_load gives it, in its own units.
            ZavoCycleLoad cycle{};
            const int32_t cycleStatus = zavo_client_cycle_load(client.handle(), &cycle);
            s << shares.mean << ' ' << shares.max << ' ' << shares.serverMean << ' '
              << shares.cycleMean << ' ' << cycleStatus << ' '
              << (cycle.periodNs > 0 ? static_cast<double>(cycle.meanCycleNs) / cycle.periodNs : 0.0);
            value = s.str();
        } else if (step == "counters") {
            ZavoClientCounters c{};
            status = client.counters(&c);
            std::ostringstream s;
            s << c.cyclesWoken << ' ' << c.repliesLate << ' ' << c.repliesMissed << ' '
              << c.incompleteCycles;
            value = s.str();
        } else if (step == "stamps") {
            value = std::to_string(host.stampedCycles.load()) + " " +
                    std::to_string(host.stampFaults.load());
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
