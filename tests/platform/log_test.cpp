#include "platform/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform_fixture.h"

namespace zavo {
namespace {

// Redirects this process's standard error into a pipe while it lives.
class CapturedStderr {
public:
    CapturedStderr() {
        EXPECT_EQ(pipe2(pipe_, O_CLOEXEC), 0);
        saved_ = dup(STDERR_FILENO);
        dup2(pipe_[1], STDERR_FILENO);
    }
    ~CapturedStderr() { restore(); }
    std::string take() {
        restore();
        std::string text;
        char buffer[4096];
        ssize_t got;
        while ((got = read(pipe_[0], buffer, sizeof buffer)) > 0) {
            text.append(buffer, static_cast<std::size_t>(got));
        }
        return text;
    }

private:
    void restore() {
        if (saved_ >= 0) {
            dup2(saved_, STDERR_FILENO);
            close(saved_);
            close(pipe_[1]);
            saved_ = -1;
        }
    }
    int pipe_[2] = {-1, -1};
    int saved_ = -1;
};

struct Recorder {
    std::mutex lock;
    std::vector<std::string> lines;
    bool accept = true;

    static bool handle(const char* text, void* context) {
        auto* self = static_cast<Recorder*>(context);
        std::lock_guard guard(self->lock);
        if (!self->accept) {
            return false;
        }
        self->lines.emplace_back(text);
        return true;
    }
};

// A count's time span, which depends on how fast the machine ran, as "S".
std::vector<std::string> withoutSeconds(std::vector<std::string> lines) {
    const std::regex seconds(" in [0-9.]+ s\\.$");
    for (std::string& line : lines) line = std::regex_replace(line, seconds, " in S s.");
    return lines;
}

class LogTest : public PlatformTest {
protected:
    ~LogTest() override { setLogHandler(nullptr, nullptr); }
};

TEST_F(LogTest, AppendLogLineAddsOneLinePerCallAndKeepsNothingOpen) {
    appendLogLine("Signal.txt", "first");
    appendLogLine("Signal.txt", "");
    appendLogLine("Signal.txt", "third line");
    EXPECT_EQ(directory_.readFile("Signal.txt"), "first\n\nthird line\n");
    // Nothing holds the file: it can be replaced between calls.
    std::remove("Signal.txt");
    appendLogLine("Signal.txt", "again");
    EXPECT_EQ(directory_.readFile("Signal.txt"), "again\n");

    appendLogLine("no-such-directory/Signal.txt", "lost");
    EXPECT_FALSE(directory_.exists("no-such-directory"));
    appendLogLine(nullptr, "lost");
    appendLogLine("Signal.txt", nullptr);
    EXPECT_EQ(directory_.readFile("Signal.txt"), "again\n");
}

TEST_F(LogTest, LinesFromSeveralThreadsStayWhole) {
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            const std::string line(60, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; ++i) {
                appendLogLine("Signal.txt", line.c_str());
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    const std::string content = directory_.readFile("Signal.txt");
    EXPECT_EQ(content.size(), std::size_t{kThreads * kLines * 61});
    std::size_t start = 0;
    while (start < content.size()) {
        const auto end = content.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        const std::string line = content.substr(start, end - start);
        EXPECT_EQ(line, std::string(60, line.empty() ? '?' : line[0]));
        start = end + 1;
    }
}

TEST_F(LogTest, WithoutAHandlerTheLineGoesToStandardError) {
    auto peer = startPeer({"log", "Driver \xe9 opened"});
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->wait(kChildTimeoutMs));
    EXPECT_EQ(peer->exitCode(), 0);
    EXPECT_EQ(peer->errorOutput(), "Unexpected message:s Driver \xe9 opened\n");
    EXPECT_EQ(peer->output(), "");
}

TEST_F(LogTest, AHandlerGetsEveryLineFromEveryThreadInOrder) {
    Recorder recorder;
    setLogHandler(&Recorder::handle, &recorder);
    CapturedStderr stderrCapture;
    logMessage("one");
    std::thread other([] {
        logMessage("two");
        logMessage("three");
    });
    other.join();
    logMessage(nullptr);
    EXPECT_EQ(recorder.lines, (std::vector<std::string>{"one", "two", "three"}));

    // A declined line, and every line after removal, reaches standard error instead.
    recorder.accept = false;
    logMessage("declined");
    setLogHandler(nullptr, nullptr);
    recorder.accept = true;
    logMessage("after removal");
    EXPECT_EQ(stderrCapture.take(),
              "Unexpected message:s declined\nUnexpected message:s after removal\n");
    EXPECT_EQ(recorder.lines.size(), 3u);
}

// Repetitions are folded: a block of up to 8 lines that came twice in a row is counted from
// its third time on, and the count said when another line comes or when it is flushed.
TEST_F(LogTest, RepeatedBlocksAreWrittenTwiceAndThenCounted) {
    struct Case {
        const char* title;
        std::vector<std::string> in;    // lines; "" flushes at once
        std::vector<std::string> out;   // "N xK": "The line above came K more times" (N 1),
                                        // "The N lines above came K more times"
    };
    const std::vector<Case> cases = {
        {"distinct", {"a", "b", "a", "c"}, {"a", "b", "a", "c"}},
        {"twice", {"a", "a", "b"}, {"a", "a", "b"}},
        {"one line", {"a", "a", "a", "a", "a", "b"}, {"a", "a", "1 x3", "b"}},
        {"two lines", {"x", "y", "x", "y", "x", "y", "x", "y", "z"},
         {"x", "y", "x", "y", "2 x2", "z"}},
        {"part of a block", {"x", "y", "x", "y", "x", "y", "x", "z"},
         {"x", "y", "x", "y", "2 x1", "x", "z"}},
        {"eight lines",
         {"1", "2", "3", "4", "5", "6", "7", "8", "1", "2", "3", "4", "5", "6", "7", "8", "1", "2",
          "3", "4", "5", "6", "7", "8", "end"},
         {"1", "2", "3", "4", "5", "6", "7", "8", "1", "2", "3", "4", "5", "6", "7", "8", "8 x1",
          "end"}},
        {"nine lines are not a block",
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "1", "2", "3", "4", "5", "6", "7", "8", "9",
          "1"},
         {"1", "2", "3", "4", "5", "6", "7", "8", "9", "1", "2", "3", "4", "5", "6", "7", "8", "9",
          "1"}},
        {"flushed and going on", {"a", "a", "a", "a", "", "a", "a", "b", ""},
         {"a", "a", "1 x2", "1 x2", "b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        Recorder recorder;
        setLogHandler(&Recorder::handle, &recorder);  // a new handler starts anew
        for (const std::string& line : c.in) {
            if (line.empty())
                flushLogRepeats(true);
            else
                logMessage(line.c_str());
        }
        std::vector<std::string> expected;
        for (const std::string& line : c.out) {
            int block = 0;
            unsigned long long times = 0;
            if (std::sscanf(line.c_str(), "%d x%llu", &block, &times) != 2) {
                expected.push_back(line);
                continue;
            }
            expected.push_back(block == 1 ? "The line above came " + std::to_string(times) +
                                                " more times in S s."
                                          : "The " + std::to_string(block) + " lines above came " +
                                                std::to_string(times) + " more times in S s.");
        }
        setLogHandler(nullptr, nullptr);
        EXPECT_EQ(withoutSeconds(recorder.lines), expected);
    }
}

// Without a flush the count waits for its 5 s, and lines of another destination are not
// taken for a repetition.
TEST_F(LogTest, ACountWaitsForItsTimeAndANewHandlerStartsAnew) {
    Recorder first;
    setLogHandler(&Recorder::handle, &first);
    for (int i = 0; i < 5; ++i) logMessage("again");
    flushLogRepeats();
    EXPECT_EQ(first.lines, (std::vector<std::string>{"again", "again"}));
    Recorder second;
    setLogHandler(&Recorder::handle, &second);
    EXPECT_EQ(withoutSeconds(first.lines), (std::vector<std::string>{"again", "again",
                                                     "The line above came 3 more times in S s."}));
    logMessage("again");
    EXPECT_EQ(second.lines, std::vector<std::string>{"again"});
    setLogHandler(nullptr, nullptr);
}

TEST_F(LogTest, RemovingTheHandlerWaitsForCallsInProgress) {
    struct Slow {
        std::atomic<bool> entered{false};
        std::atomic<bool> removed{false};
        std::atomic<bool> removedWhileInside{false};
        static bool handle(const char*, void* context) {
            auto* self = static_cast<Slow*>(context);
            self->entered.store(true);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            self->removedWhileInside.store(self->removed.load());
            return true;
        }
    } slow;
    setLogHandler(&Slow::handle, &slow);
    std::thread logger([] { logMessage("slow"); });
    while (!slow.entered.load()) {
        std::this_thread::yield();
    }
    setLogHandler(nullptr, nullptr);
    slow.removed.store(true);
    logger.join();
    EXPECT_FALSE(slow.removedWhileInside.load());
}

}  // namespace
}  // namespace zavo
