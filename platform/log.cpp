#include "platform/log.h"

#include <pthread.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {
namespace {

// Calls run under the read lock, so once setLogHandler has returned no thread is still
// inside the handler it replaced and the window behind `context` may go away. A handler
// must therefore not wait for a thread that might be replacing it. Statically initialised
// and never destroyed: lines may come from static constructors and from threads that
// outlive main.
pthread_rwlock_t handlerLock = PTHREAD_RWLOCK_INITIALIZER;
LogHandler currentHandler = nullptr;
void* currentContext = nullptr;

void writeAll(const iovec* parts, int count) {
    iovec rest[3];
    std::memcpy(rest, parts, sizeof(iovec) * count);
    int first = 0;
    while (first < count) {
        ssize_t written = writev(STDERR_FILENO, rest + first, count - first);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        auto left = static_cast<size_t>(written);
        while (first < count && left >= rest[first].iov_len) {
            left -= rest[first].iov_len;
            ++first;
        }
        if (first < count) {
            rest[first].iov_base = static_cast<char*>(rest[first].iov_base) + left;
            rest[first].iov_len -= left;
        }
    }
}

// Hands one line to the handler, or to standard error.
void deliver(const char* text) {
    pthread_rwlock_rdlock(&handlerLock);
    const bool handled = currentHandler != nullptr && currentHandler(text, currentContext);
    pthread_rwlock_unlock(&handlerLock);
    if (handled) {
        return;
    }
    static const char prefix[] = "Unexpected message:s ";
    static const char lineEnd[] = "\n";
    // One writev, so that lines from several threads don't interleave.
    const iovec parts[3] = {{const_cast<char*>(prefix), sizeof(prefix) - 1},
                            {const_cast<char*>(text), std::strlen(text)},
                            {const_cast<char*>(lineEnd), 1}};
    writeAll(parts, 3);
}

using Clock = std::chrono::steady_clock;

// Folds repetitions. A block of up to kMaxBlock lines that has come twice in a row is held
// back from its third time on and counted; one line says how often it came, when another
// line comes, or every kSummaryInterval while it goes on (or once it has stopped).
class RepeatFolder {
public:
    // Takes one line; `out` gets what is to be written now, in order.
    void take(std::string_view line, Clock::time_point now, std::vector<std::string>& out) {
        int matched[kMaxBlock + 1] = {};
        for (int p = 1; p <= kMaxBlock; ++p)
            matched[p] = seen_ >= static_cast<uint64_t>(p) && recent(p) == line ? runs_[p] + 1 : 0;
        if (block_ != 0 && matched[block_] == 0) end(now, out);
        remember(line, matched);
        if (block_ != 0) {
            if (held_++ == 0 && !summarised_) heldSince_ = now;
            return;
        }
        out.emplace_back(line);
        // Written twice in a row now: from the next line on, its repetitions are counted.
        for (int p = 1; p <= kMaxBlock; ++p) {
            if (runs_[p] < p) continue;
            block_ = p;
            held_ = 0;
            heldSince_ = now;
            summarised_ = false;
            break;
        }
    }

    // What a collapse still holds: its count, once kSummaryInterval has passed since it
    // began or was last said (at once with `all`).
    void flush(Clock::time_point now, bool all, std::vector<std::string>& out) {
        if (block_ == 0 || held_ < static_cast<uint64_t>(block_)) return;
        if (!all && now - heldSince_ < kSummaryInterval) return;
        summarise(now, out);
    }

    void forget() { *this = RepeatFolder(); }

private:
    static constexpr int kMaxBlock = 8;
    static constexpr auto kSummaryInterval = std::chrono::seconds(5);

    // The line `back` lines before the next one (1: the latest).
    const std::string& recent(int back) const {
        return recent_[(seen_ - static_cast<uint64_t>(back)) % kMaxBlock];
    }
    void remember(std::string_view line, const int* matched) {
        recent_[seen_ % kMaxBlock] = line;
        ++seen_;
        for (int p = 1; p <= kMaxBlock; ++p) runs_[p] = matched[p];
    }
    // Says how often the whole blocks held came; a part of a block stays held.
    void summarise(Clock::time_point now, std::vector<std::string>& out) {
        const uint64_t blocks = held_ / static_cast<uint64_t>(block_);
        if (blocks == 0) return;
        const double seconds = std::chrono::duration<double>(now - heldSince_).count();
        char text[160];
        if (block_ == 1)
            std::snprintf(text, sizeof text, "The line above came %llu more times in %.1f s.",
                          static_cast<unsigned long long>(blocks), seconds);
        else
            std::snprintf(text, sizeof text, "The %d lines above came %llu more times in %.1f s.",
                          block_, static_cast<unsigned long long>(blocks), seconds);
        out.emplace_back(text);
        held_ %= static_cast<uint64_t>(block_);
        heldSince_ = now;
        summarised_ = true;
    }
    // A line that breaks the repetition: the count, then the part of a block held since.
    void end(Clock::time_point now, std::vector<std::string>& out) {
        summarise(now, out);
        for (uint64_t back = held_; back > 0; --back) out.push_back(recent(static_cast<int>(back)));
        block_ = 0;
        held_ = 0;
    }

    std::string recent_[kMaxBlock];
    uint64_t seen_ = 0;
    // runs_[p]: how many of the latest lines in a row equal the line p before each.
    int runs_[kMaxBlock + 1] = {};
    int block_ = 0;      // the length of the block being counted; 0: none
    uint64_t held_ = 0;  // lines held back since its count was last said
    bool summarised_ = false;
    Clock::time_point heldSince_{};
};

std::mutex folderMutex;
RepeatFolder folder;

}  // namespace

void appendLogLine(const char* fileName, const char* text) {
    if (fileName == nullptr || text == nullptr) {
        return;
    }
    FILE* file = std::fopen(fileName, "a");
    if (file == nullptr) {
        return;
    }
    std::fputs(text, file);
    std::fputc('\n', file);
    std::fclose(file);
}

void logMessage(const char* text) {
    if (text == nullptr) {
        return;
    }
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        folder.take(text, Clock::now(), lines);
    }
    for (const std::string& line : lines) deliver(line.c_str());
}

void flushLogRepeats(bool all) {
    std::vector<std::string> lines;
    {
        std::lock_guard<std::mutex> lock(folderMutex);
        folder.flush(Clock::now(), all, lines);
    }
    for (const std::string& line : lines) deliver(line.c_str());
}

void setLogHandler(LogHandler handler, void* context) {
    pthread_rwlock_rdlock(&handlerLock);
    const bool another = handler != currentHandler || context != currentContext;
    pthread_rwlock_unlock(&handlerLock);
    if (another) {
        // What the old destination's repetitions came to is said there; the new one starts
        // anew. (Registering the same handler again only waits for the calls in progress.)
        flushLogRepeats(true);
        std::lock_guard<std::mutex> lock(folderMutex);
        folder.forget();
    }
    pthread_rwlock_wrlock(&handlerLock);
    currentHandler = handler;
    currentContext = context;
    pthread_rwlock_unlock(&handlerLock);
}

std::string logTimeStamp() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    char stamp[48] = "0000-00-00 00:00:00";
    size_t length = std::strlen(stamp);
    if (localtime_r(&now.tv_sec, &local) != nullptr)
        length = strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::snprintf(stamp + length, sizeof stamp - length, ".%03ld", now.tv_nsec / 1000000);
    return stamp;
}

}  // namespace zavo
