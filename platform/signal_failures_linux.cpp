/*
 * Each failure kind has a counter that countSignalFailure bumps with relaxed atomics.
 * flushSignalFailures, under flushLock, swaps every counter to zero and formats one line per
 * nonzero kind. It appends those lines to Signal.txt in the user state directory, rotating the
 * file when it would pass sizeBound. Spoilt-word counts go to logMessage instead of the file. When
 * the append fails, the taken counts are added back for a later flush, and lastWrite holds flushes
 * to one per kInterval.
 */
#include "platform/signal_failures.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <optional>

#include "platform/log.h"
#include "platform/user_directories.h"

namespace zavo {
namespace {

// Must equal the number of SignalFailure values, which index counts and kLines.
constexpr int kKinds = 5;
constexpr const char* kLogName = "Signal.txt";
constexpr const char* kOldLogName = "Signal.txt.1";
constexpr auto kInterval = std::chrono::seconds(1);

constinit std::atomic<uint64_t> counts[kKinds] = {};
// Only the latest Set error code is kept, so a flush reports one code however many sets failed.
constinit std::atomic<int> lastSetError{0};
constinit std::atomic<uint64_t> sizeBound{1024 * 1024};

// Only flushing threads take it; the counting side never does.
constinit std::mutex flushLock;
std::optional<std::chrono::steady_clock::time_point> lastWrite;

// Indexed by SignalFailure; every line gets one int argument, which only the Set line prints.
const char* const kLines[kKinds] = {
    "Signal::signal: SetEvent () fails, error code: %d",
    "Signal::signalAndWait: unknown error",
    "Signal1::signalAndWait: unknown error",
    "Signal2::signalAndWait: unknown error",
    "*** ERROR: an event's state word held a value other than 0 or 1 "
    "(written by another program); it was set back to 0.",
};

// For Set with count 3 and code 22 this gives the Set text ending "error code: 22 (3 times)"; a
// count of 1 gets no suffix, and a line that already filled the buffer gets none either.
std::string lineOf(int kind, uint64_t count, int errorCode) {
    char line[320];
    int length = std::snprintf(line, sizeof line, kLines[kind], errorCode);
    if (count > 1 && length >= 0 && static_cast<size_t>(length) < sizeof line) {
        std::snprintf(line + length, sizeof line - length, " (%llu times)",
                      static_cast<unsigned long long>(count));
    }
    return line;
}

bool appendToLog(const std::string& directory, const std::string& text) {
    if (directory.empty() || !makeDirectories(directory)) {
        return false;
    }
    const std::string path = directory + "/" + kLogName;
    struct stat st {};
    // Rotation comes before the write: with the default bound, a 1048570-byte file and 10 bytes of
    // text make 1048580 > 1048576, so the file is renamed over Signal.txt.1 and the open below
    // starts a fresh one.
    if (stat(path.c_str(), &st) == 0 &&
        static_cast<uint64_t>(st.st_size) + text.size() >
            sizeBound.load(std::memory_order_relaxed)) {
        rename(path.c_str(), (directory + "/" + kOldLogName).c_str());
    }
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        done += static_cast<size_t>(n);
    }
    close(fd);
    // A partial write counts as failure, which makes the caller put the counts back.
    return done == text.size();
}

}  // namespace

void countSignalFailure(SignalFailure kind, int errorCode) {
    const int index = static_cast<int>(kind);
    if (kind == SignalFailure::Set) {
        lastSetError.store(errorCode, std::memory_order_relaxed);
    }
    counts[index].fetch_add(1, std::memory_order_relaxed);
}

void flushSignalFailures() {
    flushSignalFailures(std::chrono::steady_clock::now());
}

void flushSignalFailures(std::chrono::steady_clock::time_point now) {
    std::lock_guard lock(flushLock);
    // With no write yet the flush always proceeds; within one second of the last write it returns
    // and leaves the counts untouched.
    if (lastWrite && now < *lastWrite + kInterval) {
        return;
    }
    std::string fileText;
    uint64_t taken[kKinds] = {};
    for (int kind = 0; kind < kKinds; ++kind) {
        // exchange(0) takes each count at once, so failures counted during this flush land in the
        // fresh counters for the next one.
        taken[kind] = counts[kind].exchange(0, std::memory_order_relaxed);
    }
    const int spoilt = static_cast<int>(SignalFailure::SpoiltWord);
    for (int kind = 0; kind < kKinds; ++kind) {
        if (taken[kind] != 0 && kind != spoilt) {
            fileText += lineOf(kind, taken[kind], lastSetError.load(std::memory_order_relaxed));
            fileText += '\n';
        }
    }
    if (taken[spoilt] != 0) {
        logMessage(lineOf(spoilt, taken[spoilt], 0).c_str());
        // A spoilt-word report also starts the one-second wait, even when no file line follows.
        lastWrite = now;
    }
    if (fileText.empty()) {
        return;
    }
    // An empty state directory makes appendToLog fail, so the counts keep piling up until a
    // directory is found.
    if (!appendToLog(userStateDirectory(), fileText)) {
        // Kept for a later flush rather than lost.
        for (int kind = 0; kind < kKinds; ++kind) {
            // Spoilt-word counts are not put back, since logMessage has already reported them.
            if (kind != spoilt) {
                counts[kind].fetch_add(taken[kind], std::memory_order_relaxed);
            }
        }
        return;
    }
    lastWrite = now;
}

std::string signalFailureLogPath() {
    const std::string directory = userStateDirectory();
    return directory.empty() ? std::string{} : directory + "/" + kLogName;
}

void setSignalFailureLogBound(uint64_t bytes) {
    sizeBound.store(bytes, std::memory_order_relaxed);
}

void resetSignalFailureFlushTime() {
    std::lock_guard lock(flushLock);
    lastWrite.reset();
}

}  // namespace zavo
