#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process_launch.h"

extern char** environ;

namespace zavo {

namespace {

// The launched program's output file, opened for appending, with the line that says who
// started it; -1 when there is no file or it can't be used.
int openOutputFile(const std::string& path, const std::string& program) {
    if (path.empty()) return -1;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > kLaunchOutputBound)
        ::rename(path.c_str(), (path + ".1").c_str());
    // Never through a link, never blocking on a FIFO; only a regular file is used.
    const int fd = ::open(path.c_str(),
                          O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    const time_t now = ::time(nullptr);
    tm local{};
    char stamp[32] = "?";
    if (::localtime_r(&now, &local) != nullptr)
        ::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    const std::string line = std::string("== ") + stamp + " " + program +
                             " started by process " + std::to_string(::getpid()) + "\n";
    (void)!::write(fd, line.data(), line.size());
    return fd;
}

// The caller's environment for the program, less what a wrapper put in front of the library
// path for the caller alone: zavo-jack names the directory of its JACK library in
// ZAVO_CLIENT_LIBRARY_PATH, and a server started from a JACK program must load the real
// libjack for its JACK driver, not the one that makes JACK programs its clients.
std::vector<std::string> programEnvironment() {
    std::vector<std::string> out;
    const char* wrapped = ::getenv("ZAVO_CLIENT_LIBRARY_PATH");
    const std::string own = wrapped != nullptr ? wrapped : "";
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string line = *entry;
        if (line.rfind("ZAVO_CLIENT_LIBRARY_PATH=", 0) == 0) continue;
        if (!own.empty() && line.rfind("LD_LIBRARY_PATH=", 0) == 0) {
            std::string kept;
            size_t start = sizeof("LD_LIBRARY_PATH=") - 1;
            while (start <= line.size()) {
                const size_t end = std::min(line.find(':', start), line.size());
                const std::string part = line.substr(start, end - start);
                if (part != own && !part.empty()) kept += (kept.empty() ? "" : ":") + part;
                start = end + 1;
            }
            if (kept.empty()) continue;
            line = "LD_LIBRARY_PATH=" + kept;
        }
        out.push_back(std::move(line));
    }
    return out;
}

}  // namespace

bool launchDetached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string& error, const std::string& outputFile) {
    // Everything the children use is prepared before fork: after it, a multi-threaded
    // caller's child may only make async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = programEnvironment();
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int output = openOutputFile(outputFile, program);
    int report[2];
    if (null < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        if (null >= 0) ::close(null);
        if (output >= 0) ::close(output);
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        ::close(null);
        if (output >= 0) ::close(output);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        ::dup2(null, STDIN_FILENO);
        ::dup2(output >= 0 ? output : null, STDOUT_FILENO);
        ::dup2(output >= 0 ? output : null, STDERR_FILENO);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        ::execve(argv[0], argv.data(), envp.data());
        const int code = errno;
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(null);
    if (output >= 0) ::close(output);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes on a successful exec (close-on-exec) and carries errno on a failed one.
    int code = 0;
    ssize_t got;
    do {
        got = ::read(report[0], &code, sizeof code);
    } while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == static_cast<ssize_t>(sizeof code)) {
        error = "cannot start " + program + ": " + std::strerror(code);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cannot start " + program + ": fork failed";
        return false;
    }
    return true;
}

std::string directoryOfCode(const void* address) {
    Dl_info info{};
    if (::dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace zavo
