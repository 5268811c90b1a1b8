// What a client that repeats a refused Attach does to the server programs: one client posts
// Attach again and again (claiming its slot anew each time, as the refusal frees it) against
// the headless program and the window program (on Qt's offscreen platform), whose stored
// driver is not installed, so that every Attach is refused with a log line. Reports each
// program's resident memory before, right after and 6 s after the flood, and the bytes it
// wrote to standard error (the headless program's log). Prints figures; decides nothing.
//
//   flood_bench [POSTS [PROGRAM...]]   (default 1000000, the two programs of this build; a
//                                       program named zavo-serverd gets --keep-serving)

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/timing.h"
#include "platform/shared_memory.h"
#include "protocol/protocol.h"
#include "tests/support/child_process.h"
#include "tests/support/process_status.h"
#include "tests/support/raw_client.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/server_scene.h"

namespace {

using namespace std::chrono_literals;
using zavo::test::ChildOptions;
using zavo::test::ChildProcess;

double residentMiB(const ChildProcess& program) {
    return zavo::test::processStatusKiB("VmRSS:", std::to_string(program.pid())) / 1024.0;
}

void flood(const std::string& program, long posts) {
    zavo::test::ServerScene scene("flood-bench");
    scene.registerSimulator();
    const std::filesystem::path config = scene.root() / "config";
    std::filesystem::create_directories(config / "Vandrell");
    std::ofstream(config / "Vandrell" / "ZAVO Server.ini")
        << "[driver]\ndriverName=No Such Driver\n";
    zavo::test::ScopedEnvironment configHome("XDG_CONFIG_HOME", config.c_str());
    zavo::test::ScopedEnvironment offscreen("QT_QPA_PLATFORM", "offscreen");
    const std::string logFile = (scene.root() / "stderr.log").string();
    std::vector<std::string> argv = {program};
    if (std::filesystem::path(program).filename() == "zavo-serverd")
        argv.push_back("--keep-serving");
    ChildOptions options;
    options.errors = zavo::test::ErrorOutput::AppendToFile;
    options.errorFile = logFile;
    ChildProcess server(argv, options);
    const auto ready = std::chrono::steady_clock::now() + 20s;
    while (!zavo::isSharedMemoryServed(zavo::kSharedRegionName) &&
           std::chrono::steady_clock::now() < ready)
        std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(1s);
    const double before = residentMiB(server);

    zavo::test::RawClient client;
    if (!client.open()) {
        std::printf("%s: the region cannot be opened\n", program.c_str());
        return;
    }
    long answered = 0;
    const int64_t start = zavo::bench::monotonicNs();
    for (long n = 0; n < posts; ++n) {
        if (client.claim(-1, "flooder", false) < 0) continue;
        answered += client.postEagerly(zavo::kCommandAttach, 1000).has_value();
    }
    const double seconds = (zavo::bench::monotonicNs() - start) / 1e9;
    client.leave();
    const double after = residentMiB(server);
    std::this_thread::sleep_for(6s);
    const double later = residentMiB(server);
    server.kill(SIGTERM);
    server.wait(20000);
    std::error_code error;
    const auto logBytes = std::filesystem::file_size(logFile, error);

    std::printf("%s\n", program.c_str());
    std::printf("  posts %ld, answered %ld, in %.1f s (%.0f per second)\n", posts, answered,
                seconds, answered / seconds);
    std::printf("  resident memory, MiB: before %.1f, after %.1f (%+.1f), 6 s later %.1f (%+.1f)\n",
                before, after, after - before, later, later - before);
    std::printf("  standard error: %llu bytes, ending:\n",
                static_cast<unsigned long long>(error ? 0 : logBytes));
    std::ifstream log(logFile);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i)
        std::printf("    %.160s\n", lines[i].c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const long posts = argc > 1 ? std::max(1L, std::atol(argv[1])) : 1000000;
    std::vector<std::string> programs(argv + std::min(argc, 2), argv + argc);
    if (programs.empty()) {
        programs.push_back(ZAVO_SERVERD_PROGRAM);
#ifdef ZAVO_WINDOW_PROGRAM
        programs.push_back(ZAVO_WINDOW_PROGRAM);
#endif
    }
    for (const std::string& program : programs) flood(program, posts);
    return 0;
}
