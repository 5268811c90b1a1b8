#include "plugins/simulator/control_watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace zavo::simulator {
namespace {

// How often the file is looked for while the directory cannot be watched.
constexpr std::chrono::milliseconds kUnwatchedNap{20};

constexpr uint32_t kEvents = IN_CLOSE_WRITE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF;

}  // namespace

ControlWatch::ControlWatch(std::string directory, std::string name)
    : directory_(std::move(directory)), name_(std::move(name)) {
    notifyFd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    wakeFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

ControlWatch::~ControlWatch() {
    if (notifyFd_ >= 0) ::close(notifyFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

bool ControlWatch::arm() {
    if (watch_ >= 0 || notifyFd_ < 0) return false;
    watch_ = inotify_add_watch(notifyFd_, directory_.c_str(), kEvents | IN_ONLYDIR);
    return watch_ >= 0;
}

bool ControlWatch::drain() {
    // Events are aligned for the struct they begin with.
    alignas(inotify_event) char buffer[4096];
    bool look = false;
    for (;;) {
        const ssize_t got = ::read(notifyFd_, buffer, sizeof buffer);
        if (got <= 0) return look;
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            const char* eventName = buffer + at + sizeof event;
            if (event.len > 0 && name_ == eventName) look = true;
            // Events were lost: the file may have come among them.
            if ((event.mask & IN_Q_OVERFLOW) != 0) look = true;
            // The directory went or moved: the watch is of no use any more. The next wait
            // sets up a new one on the path, if there is a directory there.
            if (event.wd == watch_ && watch_ >= 0 &&
                (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
                inotify_rm_watch(notifyFd_, watch_);
                watch_ = -1;
                look = true;
            }
            at += static_cast<ssize_t>(sizeof event + event.len);
        }
    }
}

void ControlWatch::wait(std::chrono::milliseconds timeout) {
    if (arm()) return;
    // Without a watch, or without a way to be woken, short naps.
    const bool watched = watch_ >= 0 && wakeFd_ >= 0;
    const auto deadline =
        std::chrono::steady_clock::now() + (watched ? timeout : std::min(timeout, kUnwatchedNap));
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {notifyFd_, POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int ready = ::poll(fds, watched ? 2 : 1, static_cast<int>(left.count()));
        if (ready < 0) return;  // a signal: the caller looks, and waits again
        if ((fds[0].revents & POLLIN) != 0) {
            uint64_t value = 0;
            [[maybe_unused]] const ssize_t got = ::read(wakeFd_, &value, sizeof value);
            return;
        }
        // Other files in the directory come and go too; only this one's name ends the wait.
        if ((fds[1].revents & POLLIN) != 0 && drain()) return;
    }
}

void ControlWatch::wake() {
    if (wakeFd_ < 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wakeFd_, &one, sizeof one);
}

}  // namespace zavo::simulator
