#pragma once
// What the audio command-line programs share beside the command line (cli.h): the options
// every one of them takes, the client session with its error reporting, channel lists, the
// progress line, interruption by signal, and a single-producer single-consumer ring of samples.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/cli.h"
#include "zavo/zavo_client.h"

namespace zavo::tools {

struct CommonOptions {
    std::string clientName;
    bool noStartServer = false;
    bool quiet = false;
};
void addCommonOptions(CLI::App& app, CommonOptions& options);

// "0,1,3" → {0, 1, 3}; false (with a reason) for anything else.
bool parseChannelList(const std::string& text, std::vector<int32_t>& channels, std::string& error);

// Prints "<program>: <text>" on standard error.
void reportError(const std::string& program, const std::string& text);

// One attached client; detaches and frees on destruction.
class Session {
public:
    explicit Session(std::string program) : program_(std::move(program)) {}
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Creates the client and attaches; false after reporting why.
    bool attach(const CommonOptions& options);
    const ZavoDriverFacts& facts() const { return facts_; }
    // Checks that every channel exists in that direction; false after reporting.
    bool checkChannels(const std::vector<int32_t>& channels, bool input);
    // Sets channels and starts; false after reporting.
    bool start(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs);
    // Stops and takes the process callback away; once it returns the callback runs no more.
    void stop();
    // After the stream: "<program>: N dropouts" on standard error, N being the cycles that
    // went to the device without this stream's output (when the server counts them).
    void reportDropouts();
    ZavoClient* client() const { return client_; }
    const std::string& program() const { return program_; }
    // Re-reads the driver facts (after a reset).
    void refreshFacts();

    // Why the stream can't go on as it began, as soon as the library tells: the server has
    // ended (or dropped this client), or the driver's rate has changed from the one the
    // stream was made for. Empty while all is well. Any thread.
    std::string trouble() const;
    // The driver's rate is no longer the one of the start: audio made for the old rate would
    // play at the wrong speed. Cheap enough for the process callback.
    bool rateChanged() const { return changedRate_.load(std::memory_order_relaxed) != 0.0; }

private:
    bool failed(const std::string& what);
    static void onServer(void* user, int32_t event);
    static void onRate(void* user, double rate);

    std::string program_;
    ZavoClient* client_ = nullptr;
    ZavoDriverFacts facts_{};
    bool started_ = false;
    bool ran_ = false;  // started at some time
    double startRate_ = 0;
    std::atomic<bool> serverLost_{false};
    std::atomic<double> changedRate_{0.0};
};

// A progress line on standard error: rewritten in place ("\r  12.3 s / 60.0 s") on a
// terminal, else one line per second of wall time.
class Progress {
public:
    Progress(bool enabled, double total);
    void update(double done);
    void finish(double done);

private:
    void print(double done, bool last);

    bool enabled_;
    bool terminal_;
    double total_;
    int64_t lastPrintMs_ = -1;
};

// SIGINT and SIGTERM set a flag instead of ending the program.
void catchInterrupts();
bool interrupted();
// Sleeps up to `ms`, returning early on an interrupt.
void napMs(int ms);

// The main thread's watch over a started stream, every 20 ms: `tick` (progress, draining),
// until `through` says the stream has done its work or an interrupt comes. It ends early,
// after reporting why, when the session has trouble or when `cycles` (counted by the process
// callback) stands still for 5 s: `stalled` says what the server stopped doing. Returns
// kExitOk, or kExitRuntime after such an end.
int watchStream(Session& session, const std::atomic<uint64_t>& cycles, const char* stalled,
                const std::function<bool()>& through, const std::function<void()>& tick);

// Samples passed from one thread to one other without locks.
class SampleRing {
public:
    explicit SampleRing(size_t minimumCapacity);
    size_t capacity() const { return capacity_; }
    size_t readable() const;
    size_t writable() const;
    // Copies up to `count` samples; returns how many went.
    size_t write(const float* samples, size_t count);
    size_t read(float* samples, size_t count);

private:
    size_t capacity_;  // a power of two
    std::unique_ptr<float[]> data_;
    std::atomic<size_t> head_{0};  // written so far
    std::atomic<size_t> tail_{0};  // read so far
};

}  // namespace zavo::tools
