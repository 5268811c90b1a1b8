#pragma once
// What the cycle benchmarks share: a server hosted in the benchmark's own process on a
// temporary registry and object namespace, client processes, the raw futex fan-out that
// the cycle is compared with, CPU accounting and figures.

#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_driver.h"
#include "cycle_ring.h"
#include "platform/instance_lock.h"
#include "platform/log.h"
#include "platform/thread_priority.h"
#include "protocol/protocol.h"
#include "server/zavo_server.h"
#include "tests/support/simulator_class_id.h"

extern char** environ;

namespace zavo::bench {

using test::kSimulatorClassId;
using test::kSimulatorClassText;

inline int64_t monotonicNs() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

inline void sleepUntilNs(int64_t deadline) {
    timespec t{static_cast<time_t>(deadline / 1000000000),
               static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// SCHED_FIFO for the calling thread, as a device driver's clock thread asks for it; silently
// nothing without permission.
inline void realtimeThread(int priority) {
    sched_param param{};
    param.sched_priority = priority;
    pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
}

// ---- Figures -----------------------------------------------------------------------------------

struct Figures {
    size_t count = 0;
    double median = 0;  // microseconds
    double p99 = 0;
    double max = 0;
};

inline Figures figuresOf(std::vector<double> us) {
    Figures f;
    f.count = us.size();
    if (us.empty()) return f;
    std::sort(us.begin(), us.end());
    const size_t n = us.size();
    f.median = us[n / 2];
    f.p99 = us[std::min(n - 1, static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1)];
    f.max = us.back();
    return f;
}

// On-CPU time of every thread of a process so far, ns (from the scheduler's own accounting).
inline int64_t processCpuNs(pid_t pid) {
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    int64_t total = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(dir + "/" + e->d_name + "/schedstat");
            int64_t ns = 0;
            if (in >> ns) total += ns;
        }
        closedir(d);
    }
    return total;
}

// ---- Child processes ---------------------------------------------------------------------------

// A program started with pipes on its standard input and output; killed when dropped. Its
// standard error goes to `errorFile` (appended) when one is given.
class Process {
public:
    static std::unique_ptr<Process> start(const std::vector<std::string>& argv,
                                          const std::string& errorFile = {}) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0) return nullptr;
        if (pipe2(out, O_CLOEXEC) != 0) {
            close(in[0]);
            close(in[1]);
            return nullptr;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        if (!errorFile.empty())
            posix_spawn_file_actions_addopen(&actions, 2, errorFile.c_str(),
                                             O_WRONLY | O_CREAT | O_APPEND, 0600);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        if (rc != 0) {
            close(in[1]);
            close(out[0]);
            return nullptr;
        }
        auto p = std::unique_ptr<Process>(new Process);
        p->pid_ = pid;
        p->stdin_ = in[1];
        p->stdout_ = out[0];
        return p;
    }
    ~Process() {
        closeInput();
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (stdout_ >= 0) close(stdout_);
    }
    pid_t pid() const { return pid_; }
    // The next line of output, or nothing within `timeoutMs` or at its end.
    std::optional<std::string> readLine(int timeoutMs) {
        const int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1000000;
        for (;;) {
            const size_t nl = buffer_.find('\n');
            if (nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            const int64_t left = (deadline - monotonicNs()) / 1000000;
            if (left <= 0 || stdout_ < 0) return std::nullopt;
            pollfd p{stdout_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
            char chunk[512];
            const ssize_t n = read(stdout_, chunk, sizeof chunk);
            if (n <= 0) {
                close(stdout_);
                stdout_ = -1;
                continue;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }
    void send(const std::string& line) {
        if (stdin_ >= 0) (void)!write(stdin_, (line + "\n").data(), line.size() + 1);
    }
    void closeInput() {
        if (stdin_ >= 0) close(stdin_);
        stdin_ = -1;
    }
    // Waits up to `timeoutMs` for the end; kills it after that.
    bool finish(int timeoutMs) {
        closeInput();
        const int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1000000;
        while (monotonicNs() < deadline) {
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                reaped_ = true;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
        return false;
    }

private:
    Process() = default;
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

// ---- The server in this process ----------------------------------------------------------------

// A registry root with the simulator and the two benchmark classes, an object namespace of
// its own, the instance lock and a ZavoServer; the log goes to a file in the registry root.
class ServerHost {
public:
    ServerHost(const std::string& simulatorLibrary, const std::string& benchLibrary,
               const char* driver) {
        ns_ = "bench" + std::to_string(getpid());
        setenv("ZAVO_NAMESPACE", ns_.c_str(), 1);
        char pattern[] = "/tmp/zavo-bench-XXXXXX";
        root_ = mkdtemp(pattern);
        setenv("ZAVO_REGISTRY_ROOT", root_.c_str(), 1);
        registerDriver("ZAVO Simulator", kSimulatorClassText, simulatorLibrary);
        registerDriver("ZAVO Bench Manual", kManualDriverClassText, benchLibrary);
        registerDriver("ZAVO Bench Stopwatch", kStopwatchDriverClassText, benchLibrary);
        BenchProbe* probe = zavoBenchProbe();
        std::snprintf(probe->wrappedLibrary, sizeof probe->wrappedLibrary, "%s",
                      simulatorLibrary.c_str());
        probe->wrappedClass = kSimulatorClassId;
        acquireInstanceLock(kInstanceLockName);
        log_ = std::fopen((root_ + "/server.log").c_str(), "w");
        setLogHandler(&ServerHost::logLine, this);
        server_ = std::make_unique<ZavoServer>(driver, 0);
    }
    ~ServerHost() {
        server_.reset();
        setLogHandler(nullptr, nullptr);
        if (log_ != nullptr) std::fclose(log_);
        const std::string prefix = "zavo." + std::to_string(getuid()) + "." + ns_ + ".";
        if (DIR* d = opendir("/dev/shm")) {
            while (dirent* e = readdir(d))
                if (std::string(e->d_name).rfind(prefix, 0) == 0)
                    unlink(("/dev/shm/" + std::string(e->d_name)).c_str());
            closedir(d);
        }
        std::filesystem::remove_all(root_);
    }
    ZavoServer& server() { return *server_; }
    const std::string& root() const { return root_; }
    std::filesystem::path simulatorSettings() const {
        return std::filesystem::path(root_) / "clsid" / kSimulatorClassText / "Settings";
    }
    void setSimulator(const std::string& name, const std::string& value) {
        std::filesystem::create_directories(simulatorSettings());
        std::ofstream(simulatorSettings() / name) << value << "\n";
    }
    // Reads one count of the simulator's statistics file; -1 when absent.
    int64_t simulatorStatistic(const std::string& file, const std::string& name) const {
        std::ifstream in(file);
        std::string key;
        int64_t value = 0;
        while (in >> key >> value)
            if (key == name) return value;
        return -1;
    }
    // Waits until the server has closed its driver (after the last client left).
    bool waitDriverClosed(int timeoutMs) {
        const int64_t deadline = monotonicNs() + int64_t{timeoutMs} * 1000000;
        while (server_->driver().loaded()) {
            if (monotonicNs() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

private:
    static bool logLine(const char* text, void* context) {
        auto* self = static_cast<ServerHost*>(context);
        if (self->log_ != nullptr) {
            std::fprintf(self->log_, "%s\n", text);
            std::fflush(self->log_);
        }
        return true;
    }
    void registerDriver(const std::string& key, const std::string& classId,
                        const std::string& library) {
        namespace fs = std::filesystem;
        const fs::path k = fs::path(root_) / "software" / "zavo" / key;
        fs::create_directories(k);
        std::ofstream(k / "clsid") << classId << "\n";
        std::ofstream(k / "description") << key << "\n";
        const fs::path s = fs::path(root_) / "clsid" / classId / "InprocServer32";
        fs::create_directories(s);
        std::ofstream(s / "@") << library << "\n";
    }

    std::string ns_;
    std::string root_;
    std::FILE* log_ = nullptr;
    std::unique_ptr<ZavoServer> server_;
};

// N client processes of bench_client, each attached, copying its 2 inputs to 2 outputs and
// started. Dropping them stops, detaches and ends them.
class ClientGroup {
public:
    // With a ring file, client i records its callbacks as record i of it.
    bool start(const std::string& program, int count, const std::string& ringFile = {}) {
        for (int i = 0; i < count; ++i) {
            std::vector<std::string> argv = {program, "--name", "bench " + std::to_string(i)};
            if (!ringFile.empty())
                argv.insert(argv.end(), {"--ring", ringFile, "--index", std::to_string(i)});
            auto p = Process::start(argv);
            if (!p) return fail("cannot start " + program);
            clients_.push_back(std::move(p));
            // One at a time: attaching is serialised by the server anyway, and a client that
            // fails is easier to name.
            const auto line = clients_.back()->readLine(15000);
            if (!line || line->rfind("ready", 0) != 0)
                return fail("client " + std::to_string(i) + ": " + line.value_or("no answer"));
        }
        return true;
    }
    std::vector<pid_t> pids() const {
        std::vector<pid_t> out;
        for (const auto& c : clients_) out.push_back(c->pid());
        return out;
    }
    void stop() {
        for (auto& c : clients_) c->closeInput();
        for (auto& c : clients_) c->finish(10000);
        clients_.clear();
    }
    ~ClientGroup() { stop(); }
    const std::string& error() const { return error_; }

private:
    bool fail(const std::string& text) {
        error_ = text;
        return false;
    }
    std::vector<std::unique_ptr<Process>> clients_;
    std::string error_;
};

// ---- The raw futex fan-out ---------------------------------------------------------------------
// The least a cycle can cost: wake N processes through one futex word each and wait on one
// shared reply word until all have answered, the same hand-over as the server's cycle with
// nothing else around it. The processes run at the priority the clients' audio threads use.

class RawFanout {
public:
    explicit RawFanout(int processes) : count_(processes) {
        void* area = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        shared_ = new (area) Shared{};
        for (int i = 0; i < count_; ++i) {
            const pid_t pid = fork();
            if (pid == 0) child(i);
            children_.push_back(pid);
        }
    }
    ~RawFanout() {
        std::atomic_ref<uint32_t>(shared_->quit.value).store(1);
        for (int i = 0; i < count_; ++i) set(&shared_->request[i].value);
        for (pid_t pid : children_) waitpid(pid, nullptr, 0);
        munmap(shared_, sizeof(Shared));
    }
    const std::vector<pid_t>& pids() const { return children_; }

    // One round; returns its time in ns. Raised to the cycle's priority for its duration,
    // as the buffer switch is.
    int64_t round() {
        const int32_t saved = currentThreadPriority();
        setCurrentThreadPriority(kPriorityTimeCritical);
        const int64_t start = monotonicNs();
        std::atomic_ref<uint32_t> counter(shared_->counter.value);
        for (int i = 0; i < count_; ++i) set(&shared_->request[i].value);
        while (counter.load(std::memory_order_acquire) < static_cast<uint32_t>(count_))
            wait(&shared_->reply.value);
        const int64_t end = monotonicNs();
        counter.fetch_sub(static_cast<uint32_t>(count_), std::memory_order_relaxed);
        setCurrentThreadPriority(saved);
        return end - start;
    }

private:
    struct alignas(64) Line {
        uint32_t value;
    };
    struct Shared {
        Line counter, reply, quit;
        Line request[kMaxClients];
    };

    static void set(uint32_t* word) {
        std::atomic_ref<uint32_t>(*word).store(1, std::memory_order_release);
        syscall(SYS_futex, word, FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
    }
    static void wait(uint32_t* word) {
        std::atomic_ref<uint32_t> state(*word);
        for (;;) {
            uint32_t expected = 1;
            if (state.load(std::memory_order_relaxed) == 1 &&
                state.compare_exchange_strong(expected, 0, std::memory_order_acquire))
                return;
            syscall(SYS_futex, word, FUTEX_WAIT, 0, nullptr, nullptr, 0);
        }
    }
    [[noreturn]] void child(int index) {
        setCurrentThreadPriority(kPriorityTimeCritical);
        std::atomic_ref<uint32_t> counter(shared_->counter.value);
        std::atomic_ref<uint32_t> quit(shared_->quit.value);
        for (;;) {
            wait(&shared_->request[index].value);
            if (quit.load() != 0) _exit(0);
            counter.fetch_add(1, std::memory_order_acq_rel);
            set(&shared_->reply.value);
        }
    }

    int count_;
    Shared* shared_;
    std::vector<pid_t> children_;
};

// Cycle times recorded by the benchmark driver since `from` (a `written` count), in us.
inline std::vector<double> probeSamples(uint64_t from, uint64_t to, bool fromDeadline) {
    BenchProbe* probe = zavoBenchProbe();
    std::vector<double> out;
    if (to - from > BenchProbe::kRing) from = to - BenchProbe::kRing;
    for (uint64_t i = from; i < to; ++i) {
        const int64_t* ring = fromDeadline ? probe->fromDeadline : probe->fromCall;
        const int64_t ns =
            std::atomic_ref<int64_t>(const_cast<int64_t&>(ring[i % BenchProbe::kRing]))
                .load(std::memory_order_relaxed);
        out.push_back(static_cast<double>(ns) / 1000.0);
    }
    return out;
}

// ---- Files shared with the client processes ---------------------------------------------------

// A file of `size` zero bytes, created afresh.
inline bool freshFile(const std::string& path, size_t size) {
    unlink(path.c_str());
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const bool ok = ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

template <class T>
T* mapFile(const std::string& path) {
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return nullptr;
    void* area = mmap(nullptr, sizeof(T), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    return area == MAP_FAILED ? nullptr : static_cast<T*>(area);
}

// Cycle k runs from starts[k] to starts[k+1]. It is complete when the callback of every one
// of `clients` began within it; its time is then the last client's end minus starts[k]
// (appended to `samples`, us). Records [from[i], to[i]) of client i are looked at. Returns
// the number of incomplete cycles.
inline uint64_t cycleSpans(const std::vector<int64_t>& starts, const ClientRings& rings,
                           const std::vector<uint64_t>& from, const std::vector<uint64_t>& to,
                           int clients, std::vector<double>& samples) {
    if (starts.size() < 2) return 0;
    std::vector<int64_t> lastEnd(starts.size(), 0);
    std::vector<int> count(starts.size(), 0);
    for (int i = 0; i < clients; ++i) {
        std::vector<bool> seen(starts.size(), false);
        const uint64_t oldest = to[i] > ClientRing::kRecords ? to[i] - ClientRing::kRecords : 0;
        for (uint64_t r = std::max(from[i], oldest); r < to[i]; ++r) {
            const CycleRecord& rec = rings.clients[i].records[r % ClientRing::kRecords];
            const auto it = std::upper_bound(starts.begin(), starts.end(), rec.entryNs);
            if (it == starts.begin() || it == starts.end()) continue;
            const auto k = static_cast<size_t>(it - starts.begin()) - 1;
            if (seen[k]) continue;
            seen[k] = true;
            ++count[k];
            lastEnd[k] = std::max(lastEnd[k], rec.endNs);
        }
    }
    uint64_t incomplete = 0;
    for (size_t k = 0; k + 1 < starts.size(); ++k) {
        if (count[k] != clients) {
            ++incomplete;
            continue;
        }
        samples.push_back(static_cast<double>(lastEnd[k] - starts[k]) / 1000.0);
    }
    return incomplete;
}

// ---- The server on the simulator ---------------------------------------------------------------

struct Series {
    std::vector<double> samples;      // us: cycle start to the last client's output written
    std::vector<double> fullSamples;  // ours, us: buffer-switch call to output-ready notice
    double cpuNs = 0;                 // all processes of the system together
    uint64_t cycles = 0;
    uint64_t late = 0;    // ours: the simulator's late cycles; JACK2: xruns
    uint64_t overran = 0; // ours: of the late cycles, those the host still held at the deadline
    uint64_t missed = 0;  // cycles in which not every client's output was complete
    double seconds = 0;
};

struct Memory {
    double anonMiB = 0, fileMiB = 0, shmemMiB = 0;
};

inline Memory residentMemory() {
    Memory m;
    std::ifstream in("/proc/self/status");
    std::string key, unit;
    double kb = 0;
    while (in >> key) {
        if (key == "RssAnon:" && in >> kb >> unit)
            m.anonMiB = kb / 1024;
        else if (key == "RssFile:" && in >> kb >> unit)
            m.fileMiB = kb / 1024;
        else if (key == "RssShmem:" && in >> kb >> unit)
            m.shmemMiB = kb / 1024;
    }
    return m;
}

inline int64_t cpuOf(const std::vector<pid_t>& pids) {
    int64_t total = 0;
    for (pid_t pid : pids) total += processCpuNs(pid);
    return total;
}

// Our side: the server (hosted by `host`, on the stopwatch class) with the simulator's own
// clock at 48 kHz and N bench_client processes.
class OursOnSimulator {
public:
    explicit OursOnSimulator(ServerHost& host) : host_(host) {
        host_.setSimulator("sampleRate", "48000");
        host_.setSimulator("input", "sine");
        host_.setSimulator("outputReady", "1");
        host_.setSimulator("realtimePriority", "70");
        host_.setSimulator("stats", statsPath());
        ringFile_ = "/dev/shm/zavo-bench-clients-" + std::to_string(getpid());
    }
    ~OursOnSimulator() { unlink(ringFile_.c_str()); }
    std::string statsPath() const { return host_.root() + "/simulator-stats.txt"; }

    // Streams for a warm-up and then `seconds`, adding to `series`. `during` runs once,
    // part way through.
    bool run(int frames, int clients, double seconds, Series& series,
             const std::function<void()>& during = {}) {
        host_.waitDriverClosed(10000);
        host_.setSimulator("bufferSize", std::to_string(frames));
        std::filesystem::remove(statsPath());
        if (!freshFile(ringFile_, sizeof(ClientRings))) return fail("cannot create " + ringFile_);
        auto* rings = mapFile<ClientRings>(ringFile_);
        if (rings == nullptr) return fail("cannot map " + ringFile_);
        const bool ok = measure(frames, clients, seconds, *rings, series, during);
        munmap(rings, sizeof(ClientRings));
        return ok;
    }

private:
    bool fail(const std::string& text) {
        std::fprintf(stderr, "ours: %s\n", text.c_str());
        return false;
    }

    bool measure(int frames, int clients, double seconds, ClientRings& rings, Series& series,
                 const std::function<void()>& during) {
        (void)frames;
        ClientGroup group;
        if (!group.start(ZAVO_BENCH_CLIENT, clients, ringFile_)) return fail(group.error());
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        BenchProbe* probe = zavoBenchProbe();
        std::vector<pid_t> pids = group.pids();
        pids.push_back(getpid());
        std::vector<uint64_t> from(static_cast<size_t>(clients)), to(from.size());
        // The simulator's counts cover its object's life: the stretch adds their growth.
        auto statistic = [&](const char* key) {
            return std::max<int64_t>(0, host_.simulatorStatistic(statsPath(), key));
        };
        const int64_t late0 = statistic("late"), overran0 = statistic("overran");
        const uint64_t written0 = probe->written.load(), switches0 = probe->switches.load();
        for (int i = 0; i < clients; ++i) from[i] = rings.clients[i].written.load();
        const int64_t cpu0 = cpuOf(pids), t0 = monotonicNs();
        const int64_t end = t0 + static_cast<int64_t>(seconds * 1e9);
        if (during) {
            sleepUntilNs(t0 + static_cast<int64_t>(std::min(seconds / 2, 2.0) * 1e9));
            during();
        }
        sleepUntilNs(end);
        const int64_t cpu1 = cpuOf(pids), t1 = monotonicNs();
        const uint64_t written1 = probe->written.load(), switches1 = probe->switches.load();
        for (int i = 0; i < clients; ++i) to[i] = rings.clients[i].written.load();
        group.stop();
        host_.waitDriverClosed(10000);  // the simulator writes its statistics when stopped
        const int64_t late1 = statistic("late"), overran1 = statistic("overran");

        std::vector<int64_t> starts;
        for (uint64_t k = std::max(
                 switches0, switches1 > BenchProbe::kRing ? switches1 - BenchProbe::kRing : 0);
             k < switches1; ++k)
            starts.push_back(std::atomic_ref<int64_t>(probe->starts[k % BenchProbe::kRing]).load());
        series.missed += cycleSpans(starts, rings, from, to, clients, series.samples);
        const auto full = probeSamples(written0, written1, false);
        series.fullSamples.insert(series.fullSamples.end(), full.begin(), full.end());
        series.cpuNs += static_cast<double>(cpu1 - cpu0);
        series.cycles += starts.size() > 0 ? starts.size() - 1 : 0;
        series.late += static_cast<uint64_t>(std::max<int64_t>(0, late1 - late0));
        series.overran += static_cast<uint64_t>(std::max<int64_t>(0, overran1 - overran0));
        series.seconds += static_cast<double>(t1 - t0) / 1e9;
        return true;
    }

    ServerHost& host_;
    std::string ringFile_;
};

}  // namespace zavo::bench
