#pragma once
// A child process started from a helper program, with its standard output and error
// collected through pipes. It inherits the environment (so ZAVO_NAMESPACE) and the working
// directory at the moment of start.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo::test {

class ChildProcess {
public:
    // nullptr when the program could not be started.
    static std::unique_ptr<ChildProcess> start(const std::string& program,
                                               const std::vector<std::string>& arguments);
    // Kills (SIGKILL) and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Waits until the child ends or `timeoutMs` pass; true when it has ended.
    bool wait(int timeoutMs);
    // Next line of standard output (without its line end), or nothing when none arrived
    // within `timeoutMs` or the output ended.
    std::optional<std::string> readLine(int timeoutMs);
    void kill(int signal);

    bool ended() const { return ended_; }
    // Exit code of a child that ended by exit; -1 otherwise.
    int exitCode() const;
    // Signal that ended the child; 0 when it exited.
    int termSignal() const;
    // Everything read so far (call after wait for the complete output).
    const std::string& output() const { return out_.text; }
    const std::string& errorOutput() const { return err_.text; }

private:
    struct Stream {
        int fd = -1;
        std::string text;
        std::size_t consumed = 0;  // how much of text readLine has returned
        bool open() const { return fd >= 0; }
    };

    ChildProcess() = default;
    // Reads what is available from both pipes, waiting at most `timeoutMs` for something.
    void pump(int timeoutMs);
    bool reap(bool block);

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    Stream out_;
    Stream err_;
};

}  // namespace zavo::test
