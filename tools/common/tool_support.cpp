/*
 * Holds the shared plumbing of the audio tools: common options and channel lists, a Session around
 * one client handle, a throttled progress line, a signal flag and a lock-free sample ring. The
 * library's server and rate callbacks only set Session's atomics, which trouble() and
 * rateChanged() read from other threads. watchStream polls trouble() and a callback-driven cycle
 * counter from the main thread. A Session must be attached before any call that uses its client;
 * checkChannels relies on the facts attach reads, and the destructor stops the stream before
 * freeing the client.
 */
#include "tools/common/tool_support.h"

#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

namespace zavo::tools {

namespace {

// Set by the handler for SIGINT and SIGTERM, never cleared, and read by interrupted().
std::atomic<bool> interruptFlag{false};

void onSignal(int) {
    interruptFlag.store(true);
}

int64_t nowMs() {
    // Steady clock, so throttling the progress line is not thrown off by changes to the wall
    // clock.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

void addCommonOptions(CLI::App& app, CommonOptions& options) {
    // The name CLI11 holds for the program becomes the prefix of the --version text.
    addVersionFlag(app, app.get_name());
    app.add_option("--name", options.clientName, "client name shown by the server")
        ->type_name("TEXT");
    app.add_flag("--no-start-server", options.noStartServer,
                 "fail instead of starting the server when none runs");
    app.add_flag("-q,--quiet", options.quiet, "no progress line");
}

bool parseChannelList(const std::string& text, std::vector<int32_t>& channels, std::string& error) {
    channels.clear();
    size_t begin = 0;
    // `<=` lets the item after the last comma be looked at: "0,1" gives "0" and "1", while "" and
    // "0," end in an empty item and are refused.
    while (begin <= text.size()) {
        size_t comma = text.find(',', begin);
        if (comma == std::string::npos) comma = text.size();
        const std::string item = text.substr(begin, comma - begin);
        char* end = nullptr;
        const long value = std::strtol(item.c_str(), &end, 10);
        // strtol must have used the whole item. The range 0 to 1023 also refuses an overflowing
        // number, which strtol turns into LONG_MAX.
        if (item.empty() || *end != '\0' || value < 0 || value > 1023) {
            error = "'" + text + "' is not a list of channel numbers such as 0,1";
            return false;
        }
        // Linear scan over the items so far: "1,2,1" fails on the third item with "channel 1 is
        // listed twice".
        for (int32_t c : channels) {
            if (c == value) {
                error = "channel " + item + " is listed twice";
                return false;
            }
        }
        channels.push_back(static_cast<int32_t>(value));
        begin = comma + 1;
    }
    return true;
}

void reportError(const std::string& program, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", program.c_str(), text.c_str());
}

Session::~Session() {
    // stop() comes first, so no process callback runs while the client is destroyed.
    stop();
    if (client_ != nullptr) zavo_client_destroy(client_);
}

bool Session::failed(const std::string& what) {
    // The library's last error for this client is appended to `what`.
    reportError(program_, what + ": " + zavo_client_last_error(client_));
    return false;
}

bool Session::attach(const CommonOptions& options) {
    ZavoClientOptions o;
    zavo_client_default_options(&o);
    // Without --name the server shows the program's name.
    const std::string name = options.clientName.empty() ? program_ : options.clientName;
    o.name = name.c_str();
    o.startServer = options.noStartServer ? 0 : 1;
    client_ = zavo_client_create(&o);
    if (client_ == nullptr) {
        reportError(program_, "out of memory");
        return false;
    }
    if (zavo_client_attach(client_) != ZAVO_OK) return failed("cannot use the ZAVO server");
    refreshFacts();
    // The rate is recorded before the rate callback is installed, so onRate compares against the
    // rate the stream was set up for.
    startRate_ = facts_.sampleRate;
    zavo_client_set_server_callback(client_, onServer, this);
    zavo_client_set_rate_callback(client_, onRate, this);
    return true;
}

void Session::onServer(void* user, int32_t event) {
    // Other events are ignored; once set, the flag stays set.
    if (event == ZAVO_SERVER_LOST) static_cast<Session*>(user)->serverLost_.store(true);
}

void Session::onRate(void* user, double rate) {
    auto& session = *static_cast<Session*>(user);
    // A rate equal to the start rate stores nothing, so a change followed by a return to the start
    // rate still leaves the changed value in place.
    if (rate != session.startRate_) session.changedRate_.store(rate);
}

std::string Session::trouble() const {
    // A lost server takes precedence over a changed rate.
    if (serverLost_.load()) return "the ZAVO server has ended or dropped this client";
    if (const double rate = changedRate_.load(); rate != 0.0) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "the driver's sample rate changed from %.0f Hz to %.0f Hz; stopped rather "
                      "than go on at the wrong speed",
                      startRate_, rate);
        return text;
    }
    return {};
}

void Session::refreshFacts() {
    zavo_client_driver_facts(client_, &facts_);
}

bool Session::checkChannels(const std::vector<int32_t>& channels, bool input) {
    // Only the upper bound is checked here; parseChannelList already refuses negative numbers.
    // With two input channels, channel 2 gives "... has 2 input channels (numbered from 0); there
    // is no channel 2".
    const int32_t available = input ? facts_.inputChannels : facts_.outputChannels;
    for (int32_t c : channels) {
        if (c >= available) {
            reportError(program_, "the driver '" + std::string(facts_.driverName) + "' has " +
                                      std::to_string(available) + (input ? " input" : " output") +
                                      " channel" + (available == 1 ? "" : "s") +
                                      " (numbered from 0); there is no channel " +
                                      std::to_string(c));
            return false;
        }
    }
    return true;
}

bool Session::start(const std::vector<int32_t>& inputs, const std::vector<int32_t>& outputs) {
    if (zavo_client_set_channels(client_, inputs.data(), static_cast<int32_t>(inputs.size()),
                                 outputs.data(), static_cast<int32_t>(outputs.size())) != ZAVO_OK)
        return failed("the driver can't give these channels");
    if (zavo_client_start(client_) != ZAVO_OK) return failed("the driver does not start");
    started_ = true;
    // ran_ is never cleared, so reportDropouts still reports after stop().
    ran_ = true;
    return true;
}

void Session::stop() {
    if (client_ == nullptr) return;
    // A second call skips zavo_client_stop because started_ is already false.
    if (started_) zavo_client_stop(client_);
    started_ = false;
    // Waits for a callback in flight: afterwards the caller's state is no longer touched.
    zavo_client_set_process_callback(client_, nullptr, nullptr);
}

void Session::reportDropouts() {
    if (client_ == nullptr || !ran_) return;
    // The server publishes its counts ten times a second: the last cycles show after that.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    ZavoClientCounters counters;
    // When the counters can't be read, nothing is printed.
    if (zavo_client_counters(client_, &counters) != ZAVO_OK) return;
    std::fprintf(stderr, "%s: %llu dropout%s\n", program_.c_str(),
                 static_cast<unsigned long long>(counters.repliesMissed),
                 counters.repliesMissed == 1 ? "" : "s");
}

Progress::Progress(bool enabled, double total)
    : enabled_(enabled), terminal_(isatty(STDERR_FILENO) == 1), total_(total) {}

void Progress::update(double done) {
    if (!enabled_) return;
    const int64_t now = nowMs();
    // A terminal line is cheap to rewrite; a log gets one line per second.
    const int64_t interval = terminal_ ? 100 : 1000;
    // lastPrintMs_ starts at -1, so the first update always prints. Later ones print only once 100
    // ms (terminal) or 1000 ms have passed since the last print.
    if (lastPrintMs_ >= 0 && now - lastPrintMs_ < interval) return;
    lastPrintMs_ = now;
    print(done, false);
}

void Progress::finish(double done) {
    if (!enabled_) return;
    // finish ignores the throttle, so the final figure is always shown.
    print(done, true);
}

void Progress::print(double done, bool last) {
    if (terminal_) {
        // A total of 0 or less prints only the elapsed time.
        if (total_ > 0)
            std::fprintf(stderr, "\r  %.1f s / %.1f s", done, total_);
        else
            std::fprintf(stderr, "\r  %.1f s", done);
        // Only the last print ends the terminal line, so later output starts on a fresh line.
        if (last) std::fputc('\n', stderr);
    } else {
        if (total_ > 0)
            std::fprintf(stderr, "  %.1f s / %.1f s\n", done, total_);
        else
            std::fprintf(stderr, "  %.1f s\n", done);
    }
    std::fflush(stderr);
}

void catchInterrupts() {
    // Value-initialised, so sa_flags is 0: without SA_RESETHAND the handler stays installed for
    // later signals.
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

bool interrupted() {
    return interruptFlag.load();
}

void napMs(int ms) {
    // Sleeps in steps of at most 10 ms and checks the flag between them. 25 ms is 10, 10, then 5,
    // and an interrupt ends the nap within about one step.
    for (int slept = 0; slept < ms && !interrupted(); slept += 10)
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(10, ms - slept)));
}

int watchStream(Session& session, const std::atomic<uint64_t>& cycles, const char* stalled,
                const std::function<bool()>& through, const std::function<void()>& tick) {
    // Five seconds: far beyond any period, short enough that a user is not left waiting.
    constexpr auto kStallLimit = std::chrono::seconds(5);
    uint64_t lastCycles = cycles.load();
    auto lastChange = std::chrono::steady_clock::now();
    // `through` is asked before each pass, so a stream that is already done never ticks.
    while (!interrupted() && !through()) {
        tick();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Checked after the sleep on every pass, so trouble is reported within one pass of the
        // callback that caused it.
        if (const std::string trouble = session.trouble(); !trouble.empty()) {
            reportError(session.program(), trouble);
            return kExitRuntime;
        }
        // Any change of the counter resets the stall clock; only more than 5 s without a change
        // ends the watch.
        if (const uint64_t now = cycles.load(); now != lastCycles) {
            lastCycles = now;
            lastChange = std::chrono::steady_clock::now();
        } else if (std::chrono::steady_clock::now() - lastChange > kStallLimit) {
            reportError(session.program(), stalled);
            return kExitRuntime;
        }
    }
    return kExitOk;
}

SampleRing::SampleRing(size_t minimumCapacity) {
    // Rounded up to a power of two so positions wrap with a mask: 1000 becomes 1024, and 0 becomes
    // 1.
    capacity_ = 1;
    while (capacity_ < minimumCapacity) capacity_ *= 2;
    // The `()` zero-fills the buffer.
    data_.reset(new float[capacity_]());
}

size_t SampleRing::readable() const {
    // head_ and tail_ only grow. Their unsigned difference is the fill level even after they wrap
    // around size_t.
    return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_relaxed);
}

size_t SampleRing::writable() const {
    return capacity_ -
           (head_.load(std::memory_order_relaxed) - tail_.load(std::memory_order_acquire));
}

size_t SampleRing::write(const float* samples, size_t count) {
    const size_t head = head_.load(std::memory_order_relaxed);
    // Acquiring tail_ orders the reader's copies out of those slots before this writer reuses
    // them.
    const size_t free = capacity_ - (head - tail_.load(std::memory_order_acquire));
    const size_t n = std::min(count, free);
    // capacity_ - 1 is all ones below the power of two, so the mask acts as a modulo: with
    // capacity 8, position 10 lands in slot 2.
    for (size_t i = 0; i < n; ++i) data_[(head + i) & (capacity_ - 1)] = samples[i];
    // The release publishes the samples written above to a reader that acquires head_.
    head_.store(head + n, std::memory_order_release);
    return n;
}

size_t SampleRing::read(float* samples, size_t count) {
    const size_t tail = tail_.load(std::memory_order_relaxed);
    const size_t available = head_.load(std::memory_order_acquire) - tail;
    const size_t n = std::min(count, available);
    for (size_t i = 0; i < n; ++i) samples[i] = data_[(tail + i) & (capacity_ - 1)];
    // The release lets the writer, which acquires tail_, see these slots as free only after they
    // were copied.
    tail_.store(tail + n, std::memory_order_release);
    return n;
}

}  // namespace zavo::tools
