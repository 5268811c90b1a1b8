// Keeps the log file named on its command line as zavo-serverd keeps it, and floods it with
// numbered lines from two threads at once.
//   log_flood FILE LINES_PER_THREAD

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/log_file.h"
#include "daemon/stderr_log.h"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    std::string problem;
    if (!zavo::daemon::keepLogFile(argv[1], problem)) {
        std::fprintf(stdout, "%s\n", problem.c_str());
        return 1;
    }
    const int lines = std::atoi(argv[2]);
    std::vector<std::thread> writers;
    for (int t = 0; t < 2; ++t)
        writers.emplace_back([t, lines] {
            for (int i = 0; i < lines; ++i)
                zavo::daemon::writeLogLine("writer " + std::to_string(t) + " line " +
                                           std::to_string(i) + " " + std::string(60, 'x'));
        });
    for (std::thread& w : writers) w.join();
    return 0;
}
