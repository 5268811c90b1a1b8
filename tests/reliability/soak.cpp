// The soak: a server process with the bundled simulator, one "anchor" client that streams
// from start to end, and fifteen seats where clients attach, detach, start, stop, change
// channels and are killed with SIGKILL at random (from a fixed seed) while audio streams.
// Afterwards it reads what reached the simulator's outputs and prints a summary:
//
//   - gaps in the anchor's audio, each one either explained by an event that stops the
//     stream for a moment (a buffer re-creation for some client's channels, a kill until
//     the server reported the lost connection, the anchor's own leaving at the end, or a
//     stall of the machine itself, seen by a watcher thread on every processor) or not;
//   - the server's private memory after warming up against its last value;
//   - the shared objects left behind, against the fixed set that the design keeps.
//
// The anchor writes the time of each cycle into its output (see tests/support/test_client.cpp), so
// every recorded buffer says when it was made; the seat clients write one bit each on the
// second output, so a recorded frame shows exactly who was heard.
//
//   zavo_soak [--seconds N] [--seed N] [--mode 0|1]    (600 s, seed 1, mode 1)
//   mode 1: the driver takes output-ready notices (reply thread); 0: the buffer switch waits
//
// Exit status 0 when there is no unexplained gap, no memory growth beyond 1 MiB, nothing
// unexpected left in /dev/shm and every kill was reported; 1 otherwise.

#include <pthread.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/server_scene.h"

namespace {

using namespace std::chrono_literals;
using zavo::test::ChildOptions;
using zavo::test::ChildProcess;

constexpr int kSeats = 15;  // beside the anchor
constexpr int kBufferFrames = 256;
constexpr int kRate = 48000;
constexpr double kPeriodMs = 1000.0 * kBufferFrames / kRate;
// Consecutive buffers of the anchor further apart than this are a gap (two cycles lost).
constexpr double kGapMs = 3 * kPeriodMs;
constexpr int64_t kSlackMs = 30;
// A watcher's wake-up this late is a stall of the machine.
constexpr int64_t kStallMs = 4;  // reading lines and the anchor's clock are this coarse
constexpr long kMemoryGrowthLimitKb = 1024;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A stretch of time in which the stream may legitimately stop for a moment.
struct Window {
    int64_t from;
    int64_t to;
    std::string why;
};

// One thread per processor, pinned to it at the highest real-time priority it can get, wakes
// every millisecond; a wake-up more than a few milliseconds late means that processor (on a
// virtual machine: its host) did not run anything meanwhile. Those stretches explain gaps
// that no client or server could have prevented.
class StallWatch {
public:
    StallWatch() {
        const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned cpu = 0; cpu < processors; ++cpu)
            threads_.emplace_back([this, cpu] { watch(cpu); });
    }
    ~StallWatch() {
        stop_ = true;
        for (std::thread& t : threads_) t.join();
    }
    std::vector<Window> stalls() {
        std::lock_guard<std::mutex> lock(mutex_);
        return stalls_;
    }

private:
    void watch(unsigned cpu) {
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(cpu, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        sched_param param{};
        param.sched_priority = sched_get_priority_max(SCHED_FIFO);
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
        auto next = std::chrono::steady_clock::now();
        while (!stop_) {
            next += 1ms;
            std::this_thread::sleep_until(next);
            const auto now = std::chrono::steady_clock::now();
            if (now - next > std::chrono::milliseconds(kStallMs)) {
                const int64_t to = nowMs();
                const int64_t from =
                    to - std::chrono::duration_cast<std::chrono::milliseconds>(now - next).count();
                std::lock_guard<std::mutex> lock(mutex_);
                stalls_.push_back({from, to, "stall"});
            }
            if (now > next) next = now;
        }
    }
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<Window> stalls_;
    std::vector<std::thread> threads_;
};

struct Seat {
    enum State { Empty, Coming, Stopped, Started, Leaving, Killed };
    std::unique_ptr<ChildProcess> process;
    State state = Empty;
    std::string name;
    int generation = 0;
    int64_t channelsSince = -1;  // a channels request (or the attach before it) under way
    int64_t killedAt = -1;
    bool startsAtOnce = false;  // while Coming: "start" is its last step
};

class ServerLog {
public:
    explicit ServerLog(ChildProcess& server) : server_(server) {
        reader_ = std::thread([this] {
            while (!stop_) {
                auto line = server_.readLine(200);
                if (!line) continue;
                std::lock_guard<std::mutex> lock(mutex_);
                lines_.emplace_back(std::atoll(line->c_str()), line->substr(line->find(' ') + 1));
            }
        });
    }
    ~ServerLog() { stop(); }
    // Ends the reading; the lines read so far stay.
    void stop() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    // Time of the first line equal to `text` at or after `since`, or -1.
    int64_t find(const std::string& text, int64_t since = 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [at, line] : lines_)
            if (at >= since && line == text) return at;
        return -1;
    }
    int count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& entry : lines_) n += entry.second.rfind(prefix, 0) == 0;
        return n;
    }
    std::vector<std::pair<int64_t, std::string>> snapshot() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    bool waitFor(const std::string& text, int timeoutMs, int64_t since = 0) {
        const int64_t deadline = nowMs() + timeoutMs;
        while (nowMs() < deadline) {
            if (find(text, since) >= 0) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    ChildProcess& server_;
    std::mutex mutex_;
    std::vector<std::pair<int64_t, std::string>> lines_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
};

long rssAnonKb(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (in >> key) {
        if (key == "RssAnon:") {
            long kb = 0;
            in >> kb;
            return kb;
        }
        std::string rest;
        std::getline(in, rest);
    }
    return -1;
}

std::map<std::string, long> readStats(const std::string& path) {
    std::map<std::string, long> stats;
    std::ifstream in(path);
    std::string key;
    long value = 0;
    while (in >> key >> value) stats[key] = value;
    return stats;
}

struct CaptureReport {
    double seconds = 0;
    size_t anchorBuffers = 0;
    size_t tornBuffers = 0;    // frames of one buffer that differ on the anchor's output
    size_t corruptFrames = 0;  // seat outputs that are no sum of the seats' bits
    std::vector<std::pair<int64_t, int64_t>> gaps;          // [last good, next good] in ms
    std::vector<std::pair<int64_t, float>> corruptSamples;  // the first few, with their time
};

// Reads the capture buffer by buffer. `epochMs` places the anchor's 22-bit millisecond
// stamps on the full clock.
CaptureReport analyseCapture(const std::string& path, int64_t epochMs) {
    CaptureReport report;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr || info.channels < 2) {
        std::printf("capture: cannot read %s\n", path.c_str());
        if (file != nullptr) sf_close(file);
        return report;
    }
    report.seconds = static_cast<double>(info.frames) / kRate;
    std::vector<float> buffer(static_cast<size_t>(kBufferFrames) * info.channels);
    constexpr int64_t kWrap = int64_t{1} << 22;
    int64_t previous = -1;
    bool silentRun = false;
    while (sf_readf_float(file, buffer.data(), kBufferFrames) == kBufferFrames) {
        const float stamp = buffer[0];
        for (int f = 0; f < kBufferFrames; ++f) {
            if (buffer[static_cast<size_t>(f) * info.channels] != stamp) ++report.tornBuffers;
            const float seats = buffer[static_cast<size_t>(f) * info.channels + 1];
            const double bits = seats * 524288.0;
            if (bits != std::floor(bits) || bits < 0 || bits >= 32768) {
                if (report.corruptFrames++ < 5) report.corruptSamples.emplace_back(previous, seats);
            }
        }
        if (stamp == 0.0f) {
            silentRun = previous >= 0;
            continue;
        }
        ++report.anchorBuffers;
        const auto low = static_cast<int64_t>(std::llround(stamp * 8388608.0));
        int64_t at = epochMs - epochMs % kWrap + low;
        if (at < epochMs - kWrap / 2) at += kWrap;
        // A stamp older than the one before is a buffer played again (its cycle's output was
        // never converted); two buffers in one millisecond are only the anchor's jitter.
        if (previous >= 0 && (silentRun || at < previous || at - previous > kGapMs))
            report.gaps.emplace_back(previous, at);
        previous = std::max(previous, at);
        silentRun = false;
    }
    sf_close(file);
    return report;
}

std::string arg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int seconds = std::atoi(arg(argc, argv, "--seconds", "600").c_str());
    const unsigned seed = static_cast<unsigned>(std::atol(arg(argc, argv, "--seed", "1").c_str()));
    const int mode = std::atoi(arg(argc, argv, "--mode", "1").c_str()) != 0 ? 1 : 0;

    const zavo::test::ServerScene scene("soak");
    const std::filesystem::path& root = scene.root();
    scene.registerSimulator();
    // In memory: a capture on a busy disk makes the device's own clock late.
    const std::string capture = "/dev/shm/zavo-soak-" + std::to_string(::getpid()) + ".wav";
    const std::string statsFile = (root / "stats.txt").string();
    scene.setSetting("capture", capture);
    scene.setSetting("stats", statsFile);
    scene.setSetting("outputReady", mode);
    scene.setSetting("bufferSize", kBufferFrames);

    std::printf("ZAVO soak: %d s, seed %u, %s, 1 anchor + %d seats; work in %s\n", seconds, seed,
                mode ? "reply thread collects" : "buffer switch waits", kSeats, root.c_str());
    std::fflush(stdout);

    const int64_t epoch = nowMs();
    StallWatch stallWatch;
    ChildProcess server({ZAVO_RELIABILITY_SERVER, "--trace"}, ChildOptions::conversation());
    ServerLog log(server);
    if (!log.waitFor("ready", 10000)) {
        std::printf("the server did not come up\n");
        return 1;
    }
    // Who held which slot since when, for naming the clients of incomplete cycles.
    std::vector<std::tuple<int64_t, int, std::string>> owners;
    ChildProcess anchor({ZAVO_TEST_CLIENT, "--name", "anchor", "--no-start", "attach", "channels",
                         "-", "0", "timecode", "start", "keep"},
                        ChildOptions::conversation());
    if (anchor.expect("start", 10000).value_or("") != "start 0") {
        std::printf("the anchor did not start\n");
        return 1;
    }
    for (const std::string& line : anchor.lines())
        if (line.rfind("attach 0 ", 0) == 0)
            owners.emplace_back(0, std::atoi(line.c_str() + 9), "anchor");

    std::mt19937 random(seed);
    std::vector<Seat> seats(kSeats);
    std::vector<Window> windows;
    std::vector<std::pair<int64_t, std::string>> history;  // every action, for the report
    std::map<std::string, int> actions;
    std::vector<std::pair<int64_t, std::string>> failures;  // when the step's answer came
    std::vector<double> detections;
    int kills = 0;
    int undetected = 0;
    std::vector<std::pair<int64_t, long>> memory;
    int64_t nextMemory = nowMs();
    const int64_t end = nowMs() + int64_t{seconds} * 1000;
    int64_t nextAction = nowMs();

    auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
    auto drain = [&](Seat& seat) {
        if (!seat.process) return;
        // About a millisecond per seat: readLine looks at the pipe only within its time,
        // counted in whole milliseconds.
        while (auto line = seat.process->readLine(2)) {
            const int64_t at = nowMs();
            std::string step, status;
            const auto space = line->find(' ');
            step = line->substr(0, space);
            if (space != std::string::npos)
                status = line->substr(space + 1, line->find(' ', space + 1) - space - 1);
            if (step == "server") continue;
            const bool ok = status == "0";
            if (!ok) failures.emplace_back(at, seat.name + ": " + *line);
            if (step == "attach") {
                seat.channelsSince = at;
                if (ok) owners.emplace_back(at, std::atoi(line->c_str() + 9), seat.name);
                if (!ok && seat.state == Seat::Coming) {
                    seat.process->closeInput();
                    seat.state = Seat::Leaving;
                }
            } else if (step == "channels") {
                if (seat.channelsSince >= 0)
                    windows.push_back({seat.channelsSince - kSlackMs, at + kSlackMs, "buffers"});
                seat.channelsSince = -1;
                if (seat.state == Seat::Coming && !seat.startsAtOnce) seat.state = Seat::Stopped;
            } else if (step == "start" && seat.state == Seat::Coming) {
                seat.state = ok ? Seat::Started : Seat::Stopped;
            }
        }
    };

    while (nowMs() < end) {
        for (Seat& seat : seats) {
            drain(seat);
            if (seat.state == Seat::Leaving && !seat.process->running()) {
                drain(seat);
                seat.process.reset();
                seat.state = Seat::Empty;
            }
            if (seat.state == Seat::Killed) {
                // Free again once the server has reported the lost connection.
                const int64_t lost = log.find("!!!LOST CONNECTION TO " + seat.name, seat.killedAt);
                if (lost >= 0 || nowMs() - seat.killedAt > 40000) {
                    if (lost >= 0) {
                        detections.push_back(static_cast<double>(lost - seat.killedAt));
                        windows.push_back({seat.killedAt - kSlackMs, lost + kSlackMs, "kill"});
                    } else {
                        ++undetected;
                    }
                    seat.process.reset();
                    seat.state = Seat::Empty;
                }
            }
        }
        if (nowMs() >= nextMemory) {
            memory.emplace_back(nowMs(), rssAnonKb(server.pid()));
            nextMemory = nowMs() + 2000;
        }
        if (nowMs() < nextAction) {
            std::this_thread::sleep_for(2ms);
            continue;
        }
        nextAction = nowMs() + 50 + pick(300);
        const int index = pick(kSeats);
        Seat& seat = seats[static_cast<size_t>(index)];
        const int roll = pick(100);
        auto note = [&](const std::string& what) { history.emplace_back(nowMs(), what); };
        switch (seat.state) {
            case Seat::Empty: {
                seat.name = "s" + std::to_string(index) + "g" + std::to_string(seat.generation++);
                char bit[32];
                std::snprintf(bit, sizeof bit, "%.17g", std::ldexp(1.0, -(index + 5)));
                std::vector<std::string> argv = {ZAVO_TEST_CLIENT,
                                                 "--name",
                                                 seat.name,
                                                 "--no-start",
                                                 "attach",
                                                 "channels",
                                                 "-",
                                                 "1",
                                                 "output",
                                                 bit};
                seat.startsAtOnce = roll < 70;
                if (seat.startsAtOnce) argv.push_back("start");
                argv.push_back("keep");
                seat.process = std::make_unique<ChildProcess>(argv, ChildOptions::conversation());
                seat.state = Seat::Coming;
                ++actions["spawn"];
                note("spawn " + seat.name);
                break;
            }
            case Seat::Started:
            case Seat::Stopped: {
                const bool started = seat.state == Seat::Started;
                if (roll < 30) {
                    seat.process->send(started ? "stop" : "start");
                    seat.state = started ? Seat::Stopped : Seat::Started;
                    ++actions[started ? "stop" : "start"];
                    note((started ? "stop " : "start ") + seat.name);
                } else if (roll < 55) {
                    seat.process->closeInput();  // the client detaches and ends
                    seat.state = Seat::Leaving;
                    ++actions["detach"];
                    note("detach " + seat.name);
                } else if (roll < 80) {
                    seat.killedAt = nowMs();
                    seat.process->kill();
                    seat.state = Seat::Killed;
                    ++kills;
                    ++actions["kill"];
                    note("kill " + seat.name);
                } else {
                    seat.channelsSince = nowMs();
                    seat.process->send("channels - 1");
                    ++actions["channels"];
                    note("channels " + seat.name);
                }
                break;
            }
            default:
                break;  // coming, leaving or killed: left alone for now
        }
    }

    // The end: every seat leaves, then the anchor; the driver closes; the server quits.
    const long lastStreamingMemory = rssAnonKb(server.pid());
    history.emplace_back(nowMs(), "end: the seats leave");
    for (Seat& seat : seats)
        if (seat.process && seat.state != Seat::Killed) seat.process->closeInput();
    for (Seat& seat : seats) {
        if (!seat.process) continue;
        if (seat.state != Seat::Killed && !seat.process->wait(10000))
            failures.emplace_back(nowMs(), seat.name + ": did not end after its input closed");
        drain(seat);
        seat.process.reset();
    }
    const int64_t closing = nowMs();
    history.emplace_back(closing, "end: the anchor leaves");
    // From here the anchor's own stop ends the stream: its last buffers turn to silence, and
    // the cycle under way when the driver stops leaves the half it would have written as it
    // was, so the device plays that half once more.
    const Window leaving{closing - kSlackMs, std::numeric_limits<int64_t>::max() / 2, "end"};
    anchor.closeInput();
    if (!anchor.wait(10000)) failures.emplace_back(nowMs(), "anchor: did not end");
    if (!log.waitFor("ZAVO driver closed.", 10000, closing))
        failures.emplace_back(nowMs(),
                              "server: the driver was not closed after the last client left");
    const long idleMemory = rssAnonKb(server.pid());
    server.send("quit");
    const bool ended = log.waitFor("ended", 10000);
    log.stop();  // the server's output is read by this thread from here on
    if (!ended || !server.wait(10000) || server.exitCode() != 0)
        failures.emplace_back(nowMs(), "server: did not end cleanly on quit");

    // What the design keeps: the region, the instance lock, the two global events and, per
    // slot, its four events and its lock file.
    std::set<std::string> kept = {"ZAVOSharedMemory", "Zavo_Server_Instance",
                                  "event.ZAVOC2SRequest", "event.ZAVOS2CProcessReply"};
    for (int i = 0; i < 16; ++i) {
        for (const char* form :
             {"event.ZAVOS2C%dRequest", "event.ZAVOS2C%dReply", "event.ZAVOS2C%dProcessRequest",
              "event.ZAVOC%d2SReply", "slot%d.lock"}) {
            char name[64];
            std::snprintf(name, sizeof name, form, i);
            kept.insert(name);
        }
    }
    const std::string prefix =
        "zavo." + std::to_string(::getuid()) + "." + scene.objectNamespace() + ".";
    std::vector<std::string> unexpected;
    int keptCount = 0;
    for (const std::string& path : scene.sharedObjectFiles()) {
        const std::string file = std::filesystem::path(path).filename().string();
        struct stat st {};
        const bool privateObject =
            ::stat(path.c_str(), &st) == 0 && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
        if (kept.count(file.substr(prefix.size())) != 0 && privateObject)
            ++keptCount;
        else
            unexpected.push_back(file);
    }

    // Gaps of the anchor, each explained by a window or not.
    const CaptureReport report = analyseCapture(capture, epoch);
    const std::vector<Window> stalls = stallWatch.stalls();
    auto within = [](const std::vector<Window>& list, const std::pair<int64_t, int64_t>& gap) {
        return std::any_of(list.begin(), list.end(), [&](const Window& w) {
            return gap.first <= w.to + kSlackMs && gap.second >= w.from - kSlackMs;
        });
    };
    std::vector<std::pair<int64_t, int64_t>> unexplained;
    size_t byStalls = 0, atTheEnd = 0;
    for (const auto& gap : report.gaps) {
        if (within({leaving}, gap)) {
            ++atTheEnd;
            continue;
        }
        if (within(windows, gap)) continue;
        if (within(stalls, gap)) {
            ++byStalls;
            continue;
        }
        unexplained.push_back(gap);
    }
    int64_t stalledMs = 0, longestStallMs = 0;
    for (const Window& w : stalls) {
        stalledMs += w.to - w.from;
        longestStallMs = std::max(longestStallMs, w.to - w.from);
    }
    const auto stats = readStats(statsFile);

    long warmMemory = -1;
    long maxMemory = -1;
    for (const auto& [at, kb] : memory) {
        if (warmMemory < 0 && at - epoch >= std::min<int64_t>(30000, seconds * 100))
            warmMemory = kb;
        maxMemory = std::max(maxMemory, kb);
    }
    if (warmMemory < 0 && !memory.empty()) warmMemory = memory.front().second;
    const long growth = lastStreamingMemory - warmMemory;

    std::sort(detections.begin(), detections.end());
    std::printf("\nactions:");
    for (const auto& [name, n] : actions) std::printf(" %s %d", name.c_str(), n);
    std::printf("\nkills: %d, reported by the server: %zu, not reported: %d", kills,
                detections.size(), undetected);
    if (!detections.empty())
        std::printf(" (kill -> lost connection: min %.0f, median %.0f, max %.0f ms)",
                    detections.front(), detections[detections.size() / 2], detections.back());
    std::printf("\nlost-connection lines in the server's log: %d\n",
                log.count("!!!LOST CONNECTION TO"));
    std::printf("capture: %.1f s, anchor buffers %zu, torn buffers %zu, corrupt frames %zu\n",
                report.seconds, report.anchorBuffers, report.tornBuffers, report.corruptFrames);
    for (const auto& [at, value] : report.corruptSamples)
        std::printf("  after %.3f s: %.9g (in units of the smallest bit: %.3f)\n",
                    (at - epoch) / 1000.0, value, value * 524288.0);
    std::printf("machine stalls of %lld ms or more: %zu, %lld ms in all, the longest %lld ms\n",
                static_cast<long long>(kStallMs), stalls.size(), static_cast<long long>(stalledMs),
                static_cast<long long>(longestStallMs));
    std::printf(
        "anchor gaps: %zu, at the anchor's own leaving: %zu, explained by buffer re-creations "
        "or kills: %zu, by machine stalls: %zu, unexplained: %zu\n",
        report.gaps.size(), atTheEnd,
        report.gaps.size() - unexplained.size() - byStalls - atTheEnd, byStalls,
        unexplained.size());
    const auto serverLines = log.snapshot();
    auto ownerOf = [&](int slot, int64_t at) {
        std::string name = "?";
        for (const auto& [since, s, who] : owners)
            if (s == slot && since <= at) name = who;
        return name;
    };
    for (size_t i = 0; i < unexplained.size() && i < 10; ++i) {
        const auto& [from, to] = unexplained[i];
        std::printf("  at %.3f s: %lld ms; actions nearby:", (from - epoch) / 1000.0,
                    static_cast<long long>(to - from));
        for (const auto& [at, what] : history)
            if (at > from - 1000 && at < to + 300)
                std::printf(" [%+lld ms %s]", static_cast<long long>(at - from), what.c_str());
        for (const auto& [at, line] : serverLines) {
            if (at < from - 20 || at > to + 20 || line.rfind("incomplete cycle", 0) != 0) continue;
            const unsigned long mask = std::strtoul(line.c_str() + 24, nullptr, 16);
            std::printf(" [%+lld ms waited for", static_cast<long long>(at - from));
            for (int slot = 0; slot < 16; ++slot)
                if ((mask >> slot) & 1) std::printf(" %s", ownerOf(slot, at).c_str());
            std::printf("]");
        }
        std::printf("\n");
    }
    // A failed step (most often a command the server did not answer in time): what was
    // done and what the server logged in the seconds before its answer came.
    std::printf("failed client steps: %zu\n", failures.size());
    for (size_t i = 0; i < failures.size() && i < 10; ++i) {
        const auto& [at, what] = failures[i];
        std::printf("  at %.3f s: %s\n", (at - epoch) / 1000.0, what.c_str());
        std::vector<std::pair<int64_t, std::string>> nearby;
        for (const auto& [when, action] : history)
            if (when > at - 3000 && when <= at) nearby.emplace_back(when, action);
        for (const auto& [when, line] : serverLines)
            if (when > at - 3000 && when <= at) nearby.emplace_back(when, "server: " + line);
        std::stable_sort(nearby.begin(), nearby.end(),
                         [](const auto& x, const auto& y) { return x.first < y.first; });
        for (const auto& [when, text] : nearby)
            std::printf("      %+6lld ms  %s\n", static_cast<long long>(when - at), text.c_str());
    }
    std::printf("cycles begun before the previous one had all its replies: %d\n",
                log.count("incomplete cycle"));
    const auto stat = [&](const char* name) {
        return stats.count(name) != 0 ? stats.at(name) : -1L;
    };
    std::printf("simulator: cycles %ld, late %ld, skipped %ld\n", stat("cycles"), stat("late"),
                stat("skipped"));
    std::printf(
        "server private memory (RssAnon): %ld kB after warming up, %ld kB at the end "
        "of streaming (growth %ld kB, peak %ld kB), %ld kB idle\n",
        warmMemory, lastStreamingMemory, growth, maxMemory, idleMemory);
    std::printf("shared objects left: %d of the kept set, %zu unexpected\n", keptCount,
                unexpected.size());
    for (const std::string& file : unexpected) std::printf("  %s\n", file.c_str());

    const bool pass = unexplained.empty() && report.tornBuffers == 0 && report.corruptFrames == 0 &&
                      report.anchorBuffers > 0 && growth <= kMemoryGrowthLimitKb &&
                      unexpected.empty() && undetected == 0 && failures.empty();
    std::printf("verdict: %s\n", pass ? "PASS" : "FAIL");
    std::filesystem::remove(capture);
    return pass ? 0 : 1;
}
