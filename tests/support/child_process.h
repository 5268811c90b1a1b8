#pragma once
// A child process started from a helper program, with its standard output collected through
// a pipe and read line by line or as a whole. Its standard input and error are each either
// connected to the caller or left as the caller's own (ChildOptions). It inherits the environment
// (so ZAVO_NAMESPACE) and the working directory at the moment of start.
//
// One thread at a time: reading and waiting both empty the pipes.

#include <signal.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zavo::test {

// Where a child's standard error goes.
enum class ErrorOutput {
    Collect,       // through a pipe (ChildProcess::errorOutput)
    Inherit,       // the caller's own standard error
    AppendToFile,  // appended to ChildOptions::errorFile
};

struct ChildOptions {
    // A pipe to the child's standard input (send, closeInput); without it the child shares
    // the caller's.
    bool input = false;
    ErrorOutput errors = ErrorOutput::Collect;
    std::string errorFile;

    // A helper that the caller talks to line by line, whose complaints go where the
    // caller's own go.
    static ChildOptions conversation() { return {true, ErrorOutput::Inherit, {}}; }
};

class ChildProcess;

// What a program run to its end left: its exit code (-1 when it was killed or never started)
// and its output.
struct ProgramRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};
// Waits up to `timeoutMs` for `child` (which may be null: never started) to end, then kills
// it; what it left.
ProgramRun finishRun(std::unique_ptr<ChildProcess> child, int timeoutMs);

class ChildProcess {
public:
    // Starts `command` (the program, then its arguments); started() says whether it did.
    explicit ChildProcess(const std::vector<std::string>& command,
                          const ChildOptions& options = {});
    // The same with the program apart; nullptr when it could not be started.
    static std::unique_ptr<ChildProcess> start(const std::string& program,
                                               const std::vector<std::string>& arguments,
                                               const ChildOptions& options = {});
    // Closes its input, then kills (SIGKILL) and reaps a child that is still running.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    // One line to its standard input (ChildOptions::input).
    void send(const std::string& line);
    // Ends its standard input: a line-driven helper takes that as the end of its steps.
    void closeInput();

    // Next line of standard output (without its line end), or nothing when none arrived
    // within `timeoutMs` or the output ended.
    std::optional<std::string> readLine(int timeoutMs = 10000);
    // Reads lines until one starts with `prefix`; that line, or nothing on time-out or at
    // the end of the output.
    std::optional<std::string> expect(const std::string& prefix, int timeoutMs = 10000);
    // Every line readLine has returned so far.
    const std::vector<std::string>& lines() const { return lines_; }

    // Waits until the child ends or `timeoutMs` pass; true when it has ended (or never
    // started).
    bool wait(int timeoutMs = 10000);
    // Closes its input and waits up to `timeoutMs` for its end, then kills it; true when it
    // ended by itself.
    bool finish(int timeoutMs);
    // True until the child has ended (reaps it when it has).
    bool running() { return !reap(false); }
    // Sends `signal`. SIGKILL also waits for the end, so that the process is gone (not a
    // zombie that still looks alive) once this returns.
    void kill(int signal = SIGKILL);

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

    // Reads what is available from the pipes, waiting at most `timeoutMs` for something.
    void pump(int timeoutMs);
    bool reap(bool block);

    pid_t pid_ = -1;
    bool ended_ = false;
    int status_ = 0;
    int input_ = -1;
    Stream out_;
    Stream err_;
    std::vector<std::string> lines_;
};

}  // namespace zavo::test
