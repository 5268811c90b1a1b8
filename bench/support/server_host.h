#pragma once
// The server hosted in the benchmark's own process: a scene (registry root with the
// simulator and the benchmark driver's two classes, an object namespace of its own, the
// instance lock and the log) and a ZavoServer on one of the classes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "server/zavo_server.h"
#include "tests/support/server_scene.h"

namespace zavo::bench {

class ServerHost {
public:
    // `driver`: the key of the class the server opens ("ZAVO Bench Manual", "ZAVO Bench
    // Stopwatch", "ZAVO Simulator"). The stopwatch class wraps the simulator.
    explicit ServerHost(const char* driver);
    ~ServerHost();
    ServerHost(const ServerHost&) = delete;
    ServerHost& operator=(const ServerHost&) = delete;

    ZavoServer& server() { return *server_; }
    const std::filesystem::path& root() const { return scene_.root(); }
    // One of the simulator's settings, read when the driver is next opened.
    void setSimulator(const std::string& name, const std::string& value) {
        scene_.setSetting(name, value);
    }
    // Waits until the server has closed its driver (after the last client left).
    bool waitDriverClosed(int timeoutMs);

private:
    test::ServerScene scene_;
    std::unique_ptr<ZavoServer> server_;
};

// Cycle times recorded by the benchmark driver from `from` to `to` (its `written` counts),
// in us; what the ring no longer holds is left out.
std::vector<double> probeSamples(uint64_t from, uint64_t to, bool fromDeadline);

}  // namespace zavo::bench
