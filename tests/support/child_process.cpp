#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

extern char** environ;

namespace zavo::test {
namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::string& program,
                                                  const std::vector<std::string>& arguments) {
    int outPipe[2];
    int errPipe[2];
    if (pipe2(outPipe, O_CLOEXEC) != 0) {
        return nullptr;
    }
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        close(outPipe[0]);
        close(outPipe[1]);
        return nullptr;
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    pid_t pid = -1;
    const int result = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(outPipe[1]);
    close(errPipe[1]);
    if (result != 0) {
        close(outPipe[0]);
        close(errPipe[0]);
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess);
    child->pid_ = pid;
    child->out_.fd = outPipe[0];
    child->err_.fd = errPipe[0];
    fcntl(child->out_.fd, F_SETFL, O_NONBLOCK);
    fcntl(child->err_.fd, F_SETFL, O_NONBLOCK);
    return child;
}

ChildProcess::~ChildProcess() {
    if (!ended_) {
        ::kill(pid_, SIGKILL);
        reap(true);
    }
    if (out_.open()) {
        close(out_.fd);
    }
    if (err_.open()) {
        close(err_.fd);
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
    if (count == 0) {
        if (timeoutMs > 0) {
            const timespec pause{0, 2000000L};
            nanosleep(&pause, nullptr);
        }
        return;
    }
    if (poll(fds, count, timeoutMs) <= 0) {
        return;
    }
    for (int i = 0; i < count; ++i) {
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
            if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
                close(streams[i]->fd);
                streams[i]->fd = -1;
            }
            break;
        }
    }
}

bool ChildProcess::reap(bool block) {
    if (ended_) {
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

std::optional<std::string> ChildProcess::readLine(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto end = out_.text.find('\n', out_.consumed);
        if (end != std::string::npos) {
            std::string line = out_.text.substr(out_.consumed, end - out_.consumed);
            out_.consumed = end + 1;
            return line;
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

void ChildProcess::kill(int signal) {
    if (!ended_) {
        ::kill(pid_, signal);
    }
}

int ChildProcess::exitCode() const {
    return ended_ && WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
}

int ChildProcess::termSignal() const {
    return ended_ && WIFSIGNALED(status_) ? WTERMSIG(status_) : 0;
}

}  // namespace zavo::test
