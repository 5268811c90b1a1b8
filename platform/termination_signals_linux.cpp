#include "platform/termination_signals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace zavo {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT};

// Written once before the handlers exist, read by them afterwards.
int pipeEnds[2] = {-1, -1};
std::mutex setUpLock;

void onTerminationSignal(int number) {
    const int savedErrno = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // A full pipe already holds a signal for the reader: losing this one changes nothing.
    (void)!::write(pipeEnds[1], &byte, 1);
    errno = savedErrno;
}

}  // namespace

int watchTerminationSignals(std::string* problem) {
    std::lock_guard lock(setUpLock);
    if (pipeEnds[0] >= 0) {
        return pipeEnds[0];
    }
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
        if (problem != nullptr) *problem = std::string("cannot create a pipe: ") + std::strerror(errno);
        return -1;
    }
    pipeEnds[0] = ends[0];
    pipeEnds[1] = ends[1];
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    // Other threads' system calls carry on as if nothing had happened.
    action.sa_flags = SA_RESTART;
    for (const int number : kSignals) {
        if (::sigaction(number, &action, nullptr) != 0) {
            if (problem != nullptr)
                *problem = std::string("cannot handle signal ") + strsignal(number) + ": " +
                           std::strerror(errno);
            return -1;
        }
    }
    return pipeEnds[0];
}

int takeTerminationSignal() {
    int last = 0;
    if (pipeEnds[0] < 0) {
        return last;
    }
    unsigned char bytes[16];
    for (;;) {
        const ssize_t got = ::read(pipeEnds[0], bytes, sizeof bytes);
        if (got > 0) {
            // A zero is a wake-up, not a signal.
            for (ssize_t i = 0; i < got; ++i)
                if (bytes[i] != 0) last = bytes[i];
            continue;
        }
        if (got < 0 && errno == EINTR) {
            continue;
        }
        return last;
    }
}

void wakeTerminationWatch() {
    if (pipeEnds[1] < 0) return;
    const unsigned char zero = 0;
    (void)!::write(pipeEnds[1], &zero, 1);
}

void restoreDefaultTerminationActions() {
    for (const int number : kSignals) {
        ::signal(number, SIG_DFL);
    }
}

}  // namespace zavo
