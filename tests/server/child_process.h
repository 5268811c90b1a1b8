/*
 * Runs a program with posix_spawn, feeding its standard input from a pipe that send writes to and
 * reading its standard output back through a second pipe. readLine splits the buffered output at
 * newlines and keeps each returned line in lines_, and expect reads on until a line starts with a
 * prefix. running reaps the child with a non-blocking waitpid and records its status, which wait
 * polls and kill relies on after SIGKILL. The destructor closes the input first, kills a child
 * still running, and then closes the output.
 */
#pragma once
// A child process with its standard input and output connected to the test.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zavo::test {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int in[2], out[2];
        // If a pipe cannot be made, the constructor returns with pid_ and both descriptors at -1,
        // so started() is false and reads see no output.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // args[0] is taken as a path with no PATH search. The O_CLOEXEC pipe ends close in the
        // child, leaving only the duplicated standard input and output.
        if (::posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The parent closed the child's ends just above, so a read on output_ reaches end of file
        // once the child's standard output is closed.
        input_ = in[1];
        output_ = out[0];
    }
    ~ChildProcess() {
        if (input_ >= 0) ::close(input_);
        if (running()) kill();
        if (output_ >= 0) ::close(output_);
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        (void)!::write(input_, text.data(), text.size());
    }
    void closeInput() {
        // The child then sees end of input on its standard input.
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }

    // The next line of output, or nothing when none came within `timeoutMs` or at its end.
    std::optional<std::string> readLine(int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto newline = buffer_.find('\n');
            if (newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                lines_.push_back(line);
                return line;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{output_, POLLIN, 0};
            // A time-out or an interrupted poll loops back, where the remaining time is computed
            // again and may end the call.
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[4096];
            const ssize_t got = ::read(output_, chunk, sizeof chunk);
            // At end of file or on an error, a trailing partial line without a newline stays in
            // buffer_ and is not returned.
            if (got <= 0) return std::nullopt;
            buffer_.append(chunk, static_cast<size_t>(got));
        }
    }
    // Reads lines until one starts with `prefix`; returns it, or nothing on time-out.
    std::optional<std::string> expect(const std::string& prefix, int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = readLine(static_cast<int>(left.count()));
            if (!line) return std::nullopt;
            if (line->rfind(prefix, 0) == 0) return line;
        }
    }
    // Every line read so far.
    const std::vector<std::string>& lines() const { return lines_; }

    bool running() {
        if (pid_ <= 0 || exited_) return false;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // Once reaped, exited_ keeps later calls from calling waitpid on this pid again.
            exited_ = true;
            status_ = status;
            return false;
        }
        return true;
    }
    void kill() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            // The wait here is bounded to 5 s, so kill returns even if the child is not reaped by
            // then.
            wait(5000);
        }
    }
    // Exit status (as waitpid gives it), or nothing on time-out.
    std::optional<int> wait(int timeoutMs = 10000) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (running()) {
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            ::usleep(2000);
        }
        return status_;
    }

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    bool exited_ = false;
    int status_ = 0;
    std::string buffer_;
    std::vector<std::string> lines_;
};

}  // namespace zavo::test
