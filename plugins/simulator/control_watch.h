#pragma once
// Waits for a command file to be put in place, instead of looking for one every few
// milliseconds: the kernel reports each file closed after writing or moved into the
// directory. While the directory cannot be watched (it does not exist yet, or the
// kernel refuses a watch) the wait falls back to short naps, so nothing is missed either way.

#include <chrono>
#include <string>

namespace zavo::simulator {

class ControlWatch {
public:
    // Watches `directory` for a file named `name`.
    ControlWatch(std::string directory, std::string name);
    ~ControlWatch();
    ControlWatch(const ControlWatch&) = delete;
    ControlWatch& operator=(const ControlWatch&) = delete;

    // Returns once the file may be there, wake() was called, or `timeout` has passed. The
    // caller looks for the file after each return: the first return after a watch is set
    // up comes at once, for a file put in place before it.
    void wait(std::chrono::milliseconds timeout);
    // Ends a wait now or the next one; any thread.
    void wake();

private:
    // Sets up the watch when there is none; true when it was set up just now.
    bool arm();
    // Empties the kernel's queue; true when an event names the file.
    bool drain();

    const std::string directory_;
    const std::string name_;
    int notifyFd_ = -1;
    int watch_ = -1;
    int wakeFd_ = -1;
};

}  // namespace zavo::simulator
