#include "platform/log.h"

#include <pthread.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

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

void setLogHandler(LogHandler handler, void* context) {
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
