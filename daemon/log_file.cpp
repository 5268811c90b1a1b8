#include "daemon/log_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/log.h"

namespace zavo::daemon {
namespace {

std::mutex rotation;
std::string logPath;  // written once, before any thread logs
std::atomic<bool> keeping{false};

// The file opened for appending, or -1 with `problem` set.
int openLog(const std::string& path, std::string& problem) {
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        problem = std::strerror(errno);
        return -1;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        problem = "it is not a regular file of this user";
        ::close(fd);
        return -1;
    }
    return fd;
}

void pointOutputAt(int fd) {
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
}

}  // namespace

bool keepLogFile(const std::string& path, std::string& problem) {
    const int fd = openLog(path, problem);
    if (fd < 0) return false;
    pointOutputAt(fd);
    logPath = path;
    keeping.store(true);
    return true;
}

void rotateLogFileIfLong() {
    if (!keeping.load(std::memory_order_relaxed)) return;
    struct stat st {};
    // Others write to standard error too (a driver, the C library): the file's own size counts.
    if (::fstat(STDERR_FILENO, &st) != 0 || st.st_size <= kLogFileBound) return;
    std::lock_guard<std::mutex> lock(rotation);
    // Another thread may have moved it meanwhile.
    if (::fstat(STDERR_FILENO, &st) != 0 || st.st_size <= kLogFileBound) return;
    const std::string previous = logPath + ".1";
    if (::rename(logPath.c_str(), previous.c_str()) != 0) return;
    std::string problem;
    const int fd = openLog(logPath, problem);
    if (fd < 0) return;  // the lines go on into FILE.1 rather than nowhere
    const std::string line = logTimeStamp() +
                             " zavo-serverd: the log goes on here; the lines before are in " +
                             previous + "\n";
    (void)!::write(fd, line.data(), line.size());
    pointOutputAt(fd);
}

}  // namespace zavo::daemon
