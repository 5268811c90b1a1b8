/*
 * Spawns a program with posix_spawn, connects its standard output (and optionally its input and
 * error) through close-on-exec pipes, and collects that output by polling the pipes without
 * blocking. pump is the only reader: readLine, expect and wait all call it with a bounded timeout,
 * so text builds up in each Stream whichever of them runs. reap records the status from waitpid
 * once, and after that ended_ turns later reaps and kills into no-ops. readLine moves
 * out_.consumed forward and keeps each line in lines_, while output() still returns the whole
 * text.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

// The caller's environment, passed unchanged to posix_spawn so the child inherits it.
extern char** environ;

namespace zavo::test {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left before the deadline, clamped to 0 once it has passed, so callers test left ==
// 0 for expiry and can hand the value straight to poll.
int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Both ends of a pipe, closed unless taken.
struct Pipe {
    int ends[2] = {-1, -1};
    // O_CLOEXEC keeps the parent's ends out of the child; the dup2 file actions give the child its
    // own copies on 0, 1 and 2.
    bool make() { return pipe2(ends, O_CLOEXEC) == 0; }
    // Hands one end to the caller and marks it -1 so the destructor skips it; taking an end that
    // was never made returns -1.
    int take(int end) {
        const int fd = ends[end];
        ends[end] = -1;
        return fd;
    }
    // Closes every end not taken, including the child's ends after the spawn, so the parent holds
    // no write end of the output pipes and reads reach end-of-file once the child's copies close.
    ~Pipe() {
        for (const int fd : ends) {
            if (fd >= 0) {
                close(fd);
            }
        }
    }
};

}  // namespace

// An empty command, a failed pipe or a failed spawn returns with pid_ still -1, so started() is
// false; the Pipe destructors close whatever was made.
ChildProcess::ChildProcess(const std::vector<std::string>& command, const ChildOptions& options) {
    if (command.empty()) {
        return;
    }
    Pipe in, out, err;
    if (!out.make() || (options.input && !in.make()) ||
        (options.errors == ErrorOutput::Collect && !err.make())) {
        return;
    }
    // argv points into the strings of command, which outlive the spawn; posix_spawn needs the
    // array ended by a null pointer.
    std::vector<char*> argv;
    for (const auto& word : command) {
        argv.push_back(const_cast<char*>(word.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, in.ends[0], STDIN_FILENO);
    }
    posix_spawn_file_actions_adddup2(&actions, out.ends[1], STDOUT_FILENO);
    if (options.errors == ErrorOutput::Collect) {
        posix_spawn_file_actions_adddup2(&actions, err.ends[1], STDERR_FILENO);
    } else if (options.errors == ErrorOutput::AppendToFile) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
    }
    pid_t pid = -1;
    // argv[0] is taken as a path; posix_spawn does not search PATH.
    const int result = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) {
        return;
    }
    pid_ = pid;
    // Only the parent's ends are kept; without an input or error pipe, take returns -1 and that
    // end stays closed.
    input_ = in.take(1);
    out_.fd = out.take(0);
    err_.fd = err.take(0);
    // Non-blocking reads let pump drain a pipe in a loop until EAGAIN without stalling.
    for (const Stream* stream : {&out_, &err_}) {
        if (stream->open()) {
            fcntl(stream->fd, F_SETFL, O_NONBLOCK);
        }
    }
}

// wait does not kill; the child is killed when the unique_ptr is destroyed at return, so exitCode
// stays -1 unless the child exited by itself within timeoutMs.
ProgramRun finishRun(std::unique_ptr<ChildProcess> child, int timeoutMs) {
    ProgramRun result;
    if (!child) return result;
    child->wait(timeoutMs);
    result.exitCode = child->ended() ? child->exitCode() : -1;
    result.out = child->output();
    result.err = child->errorOutput();
    return result;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const ChildOptions& options) {
    std::vector<std::string> command = {program};
    command.insert(command.end(), arguments.begin(), arguments.end());
    auto child = std::make_unique<ChildProcess>(command, options);
    // A child whose spawn failed is destroyed here; its destructor has no pid to kill.
    return child->started() ? std::move(child) : nullptr;
}

ChildProcess::~ChildProcess() {
    closeInput();
    // reap(false) is true for a child that has ended or never started, so SIGKILL reaches only a
    // live pid.
    if (!reap(false)) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    for (const Stream* stream : {&out_, &err_}) {
        if (stream->open()) {
            close(stream->fd);
        }
    }
}

void ChildProcess::send(const std::string& line) {
    if (input_ >= 0) {
        // Written in one call; a short or failed write is not retried.
        const std::string text = line + "\n";
        (void)!write(input_, text.data(), text.size());
    }
}

void ChildProcess::closeInput() {
    if (input_ >= 0) {
        close(input_);
        input_ = -1;
    }
}

void ChildProcess::pump(int timeoutMs) {
    pollfd fds[2];
    Stream* streams[2];
    int count = 0;
    for (Stream* stream : {&out_, &err_}) {
        if (stream->open()) {
            fds[count] = {stream->fd, POLLIN, 0};
            streams[count++] = stream;
        }
    }
    // With both pipes closed, a 2 ms sleep stands in for poll so that wait's loop does not spin
    // while the child runs.
    if (count == 0) {
        if (timeoutMs > 0) {
            const timespec pause{0, 2000000L};
            nanosleep(&pause, nullptr);
        }
        return;
    }
    // A timeout or a failed poll reads nothing.
    if (poll(fds, count, timeoutMs) <= 0) {
        return;
    }
    for (int i = 0; i < count; ++i) {
        // POLLHUP also sets revents, so a hung-up pipe is read once more and found at end-of-file.
        if (fds[i].revents == 0) {
            continue;
        }
        char buffer[4096];
        for (;;) {
            const ssize_t got = read(streams[i]->fd, buffer, sizeof buffer);
            if (got > 0) {
                streams[i]->text.append(buffer, static_cast<std::size_t>(got));
                continue;
            }
            // 0 is end-of-file; any error other than EAGAIN or EINTR closes the stream too, so
            // open() false means no more output will come.
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(streams[i]->fd);
                streams[i]->fd = -1;
            }
            break;
        }
    }
}

// Without block, WNOHANG makes waitpid return 0 for a running child, which leaves ended_ false;
// EINTR is retried.
bool ChildProcess::reap(bool block) {
    if (ended_ || !started()) {
        return true;
    }
    int status = 0;
    pid_t result;
    do {
        result = waitpid(pid_, &status, block ? 0 : WNOHANG);
    } while (result < 0 && errno == EINTR);
    if (result == pid_) {
        ended_ = true;
        status_ = status;
    }
    return ended_;
}

// With timeoutMs 12, the loop pumps slices of 5, 5 and 2 ms between non-blocking reaps, then
// returns false; after an exit it drains for at most another second.
bool ChildProcess::wait(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        if (reap(false)) {
            // Collect what is still in the pipes; a grandchild holding them can't stall us.
            const auto drainDeadline = Clock::now() + std::chrono::milliseconds(1000);
            while ((out_.open() || err_.open()) && Clock::now() < drainDeadline) {
                pump(remainingMs(drainDeadline));
            }
            return true;
        }
        const int left = remainingMs(deadline);
        if (left == 0) {
            return false;
        }
        // Short slices: a child's exit doesn't wake poll on the pipes if it left them open.
        pump(left < 5 ? left : 5);
    }
}

// Closing the input first lets a helper that reads until end-of-file finish by itself.
bool ChildProcess::finish(int timeoutMs) {
    closeInput();
    if (wait(timeoutMs)) {
        return true;
    }
    kill(SIGKILL);
    return false;
}

// Text "a\nb" with consumed 0 returns "a" and sets consumed to 2; if the pipe then closes, the
// unterminated "b" is never returned and appears only in output().
std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto end = out_.text.find('\n', out_.consumed);
        if (end != std::string::npos) {
            lines_.push_back(out_.text.substr(out_.consumed, end - out_.consumed));
            out_.consumed = end + 1;
            return lines_.back();
        }
        if (!out_.open()) {
            return std::nullopt;
        }
        const int left = remainingMs(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        pump(left);
    }
}

std::optional<std::string> ChildProcess::expect(const std::string& prefix, int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int left = remainingMs(deadline);
        if (left == 0) {
            return std::nullopt;
        }
        auto line = readLine(left);
        if (!line) {
            return std::nullopt;
        }
        // rfind at position 0 tests for a prefix; lines skipped here are still recorded in lines_.
        if (line->rfind(prefix, 0) == 0) {
            return line;
        }
    }
}

void ChildProcess::kill(int signal) {
    // An unstarted or already reaped child gets no signal, so a pid the system has since reused is
    // never hit.
    if (!started() || ended_) {
        return;
    }
    ::kill(pid_, signal);
    if (signal == SIGKILL) {
        reap(true);
    }
}

int ChildProcess::exitCode() const {
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::termSignal() const {
    return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

}  // namespace zavo::test
