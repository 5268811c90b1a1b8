// The log file of a server started on demand, kept by the program itself: a flood of lines
// from several threads never holds more than the bound in the file and as much again in
// FILE.1, and no line is lost or broken where the file was moved aside.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "daemon/log_file.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zavo::test {
namespace {

constexpr int kThreads = 2;             // as log_flood has
constexpr int kLinesPerThread = 20000;  // about 1.9 MB in all: two moves of the file

std::vector<std::string> linesOf(const std::filesystem::path& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

TEST(LogFile, AFloodOfLinesIsKeptUnderTheBoundWithTheLatestLinesWhole) {
    ScopedWorkingDirectory scratch;
    const std::filesystem::path log = std::filesystem::path(scratch.path()) / "server.log";
    auto flood =
        ChildProcess::start(ZAVO_LOG_FLOOD, {log.string(), std::to_string(kLinesPerThread)});
    ASSERT_NE(flood, nullptr);
    ASSERT_TRUE(flood->wait(120000));
    ASSERT_EQ(flood->exitCode(), 0) << flood->output();

    const std::filesystem::path previous = std::filesystem::path(scratch.path()) / "server.log.1";
    ASSERT_TRUE(std::filesystem::exists(previous));
    // A line may land after the size was looked at, by every writer at once.
    const auto slack = static_cast<uintmax_t>(kThreads * 200);
    EXPECT_LE(std::filesystem::file_size(log), daemon::kLogFileBound + slack);
    EXPECT_LE(std::filesystem::file_size(previous), daemon::kLogFileBound + slack);

    // Each writer's lines in both files: whole, stamped, and from some line on every one of
    // them up to its last.
    std::vector<std::set<int>> seen(kThreads);
    std::vector<std::string> lines = linesOf(previous);
    const std::vector<std::string> current = linesOf(log);
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.front().find("the log goes on here; the lines before are in " +
                                   previous.string()),
              std::string::npos)
        << current.front();
    lines.insert(lines.end(), current.begin() + 1, current.end());
    for (const std::string& line : lines) {
        // The first line of FILE.1 may come from a move before.
        if (line.find("zavo-serverd: the log goes on here") != std::string::npos) continue;
        int writer = -1, number = -1, end = 0;
        // "YYYY-MM-DD HH:MM:SS.mmm writer W line N xxx...x", nothing more or less.
        const bool whole =
            std::sscanf(line.c_str(), "%*4d-%*2d-%*2d %*2d:%*2d:%*2d.%*3d writer %d line %d %n",
                        &writer, &number, &end) == 2 &&
            writer >= 0 && writer < kThreads && line.substr(static_cast<size_t>(end)) ==
                                                    std::string(60, 'x');
        ASSERT_TRUE(whole) << "broken line: " << line;
        seen[static_cast<size_t>(writer)].insert(number);
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_FALSE(seen[t].empty());
        EXPECT_EQ(*seen[t].rbegin(), kLinesPerThread - 1);
        const int first = *seen[t].begin();
        EXPECT_EQ(seen[t].size(), static_cast<size_t>(kLinesPerThread - first))
            << "writer " << t << " lost lines after its line " << first;
    }
}

}  // namespace
}  // namespace zavo::test
