#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process_launch.h"

extern char** environ;

namespace zavo {

bool launchDetached(const std::string& program, const std::vector<std::string>& arguments,
                    std::string& error) {
    // Everything the children use is prepared before fork: after it, a multi-threaded
    // caller's child may only make async-signal-safe calls.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The program keeps the caller's standard error for its diagnostics, but must not hold
    // the caller's input or output open (a pipe read by the caller would never end).
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    int report[2];
    if (null < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        if (null >= 0) ::close(null);
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        error = std::string("cannot fork: ") + std::strerror(errno);
        ::close(report[0]);
        ::close(report[1]);
        ::close(null);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        ::dup2(null, STDIN_FILENO);
        ::dup2(null, STDOUT_FILENO);
        const pid_t grandchild = ::fork();
        if (grandchild != 0) ::_exit(grandchild < 0 ? 1 : 0);
        ::execve(argv[0], argv.data(), environ);
        const int code = errno;
        (void)!::write(report[1], &code, sizeof code);
        ::_exit(127);
    }
    ::close(report[1]);
    ::close(null);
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
