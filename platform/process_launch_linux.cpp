#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/log.h"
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
    const std::string line = logTimeStamp() + " " + program + " started on demand by " +
                             program_invocation_short_name + " (process " +
                             std::to_string(::getpid()) + ")\n";
    (void)!::write(fd, line.data(), line.size());
    return fd;
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

// LD_LIBRARY_PATH less `own`: zavo-jack names the directory of its JACK library in
// ZAVO_CLIENT_LIBRARY_PATH, and a server started from a JACK program must load the real
// libjack for its JACK driver, not the one that makes JACK programs its clients. Empty when
// nothing is left.
std::string withoutLibraryDirectory(std::string_view value, const std::string& own) {
    std::string kept;
    size_t start = 0;
    while (start <= value.size()) {
        const size_t end = std::min(value.find(':', start), value.size());
        const std::string_view part = value.substr(start, end - start);
        if (part != own && !part.empty()) {
            if (!kept.empty()) kept += ':';
            kept += part;
        }
        start = end + 1;
    }
    return kept;
}

// The caller's environment with `changes` set, as NAME=value strings, less what a wrapper put
// in front of the library path for the caller alone.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& changes) {
    const char* wrapped = ::getenv("ZAVO_CLIENT_LIBRARY_PATH");
    const std::string own = wrapped != nullptr ? wrapped : "";
    constexpr std::string_view kLibraryPath = "LD_LIBRARY_PATH=";
    std::vector<std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.starts_with("ZAVO_CLIENT_LIBRARY_PATH=")) continue;
        if (!own.empty() && text.starts_with(kLibraryPath)) {
            const std::string kept = withoutLibraryDirectory(text.substr(kLibraryPath.size()), own);
            if (!kept.empty()) result.push_back(std::string(kLibraryPath) + kept);
            continue;
        }
        bool replaced = false;
        for (const auto& [name, value] : changes)
            replaced = replaced || (text.size() > name.size() && text[name.size()] == '=' &&
                                    text.substr(0, name.size()) == name);
        if (!replaced) result.emplace_back(text);
    }
    for (const auto& [name, value] : changes) result.push_back(name + "=" + value);
    return result;
}

}  // namespace

std::string programOnPath(const std::string& program) {
    if (program.empty()) return {};
    if (program.find('/') != std::string::npos) return program;
    const char* path = std::getenv("PATH");
    std::string directories;
    if (path != nullptr) {
        directories = path;
    } else {
        directories.resize(::confstr(_CS_PATH, nullptr, 0));
        if (!directories.empty())
            directories.resize(::confstr(_CS_PATH, directories.data(), directories.size()) - 1);
    }
    size_t begin = 0;
    while (begin <= directories.size()) {
        const size_t end = std::min(directories.find(':', begin), directories.size());
        const std::string directory = directories.substr(begin, end - begin);
        begin = end + 1;
        // An empty or relative entry would run whatever lies in the starter's working
        // directory: a server is never taken from there.
        if (directory.empty() || directory[0] != '/') continue;
        const std::string candidate = directory + "/" + program;
        if (isExecutableFile(candidate)) return candidate;
    }
    return {};
}

bool launchDetached(const DetachedProgram& launch, std::string& error) {
    const std::string file = programOnPath(launch.program);
    if (file.empty()) {
        const char* path = std::getenv("PATH");
        error = "cannot start " + launch.program + ": there is no program of that name in PATH (" +
                (path != nullptr ? path : "unset") + ")";
        return false;
    }
    // Everything the children use is prepared before fork: after it, a multi-threaded
    // caller's child may only make async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(launch.program.c_str()));
    for (const std::string& a : launch.arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::vector<std::string> environment = environmentWith(launch.environment);
    std::vector<char*> envp;
    for (const std::string& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int output = openOutputFile(launch.outputFile, file);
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
        ::execve(file.c_str(), argv.data(), envp.data());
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
        error = "cannot start " + file + ": " + std::strerror(code);
        return false;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        error = "cannot start " + file + ": fork failed";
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

std::string directoryOfProgram() {
    std::string path(4096, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<size_t>(length) >= path.size()) return {};
    path.resize(static_cast<size_t>(length));
    return path.substr(0, path.rfind('/'));
}

}  // namespace zavo
