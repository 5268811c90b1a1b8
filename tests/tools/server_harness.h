#pragma once
// A real server in the test process on a temporary registry root with its own object
// namespace; the programs under test are real processes started beside it. Drivers are
// registered the way their installers do it: keys under <root>/software/zavo and
// <root>/clsid/{id}.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server/zavo_server.h"
#include "tests/support/child_process.h"
#include "tests/support/server_scene.h"

namespace zavo::test {

class ServerHarness : public ::testing::Test {
protected:
    // Clients find a running server through the instance lock.
    void SetUp() override { serverScene_.takeServerRole(); }
    // The scene goes with the fixture, after the server.
    void TearDown() override { server_.reset(); }

    std::string root() const { return serverScene_.root().string(); }
    std::string scratch(const std::string& name) const { return root() + "/" + name; }

    void registerDriver(const std::string& name, const std::string& classId,
                        const std::string& library) {
        serverScene_.registerDriver(name, classId, library);
    }
    // The bundled simulator, under the key "ZAVO Simulator".
    void registerSimulator() { serverScene_.registerSimulator(); }
    void setSetting(const std::string& classId, const std::string& name, const std::string& value) {
        serverScene_.setSetting(name, value, classId);
    }

    void startServer(const std::string& driver) {
        server_ = std::make_unique<ZavoServer>(driver.c_str(), 0);
    }
    // Ends the server in order, as a program does: its clients are told through the region.
    void stopServer() { server_.reset(); }
    ZavoServer& server() { return *server_; }
    // One command through the simulator's control channel; its answer line.
    std::string control(const std::string& command) {
        return serverScene_.simulatorControl(command);
    }
    SharedRegion& region() { return *server_->region(); }

    // Runs a program to its end (or kills it after `timeoutMs`); its exit code, -1 when
    // killed or not started.
    using Run = ProgramRun;
    Run run(const std::string& program, const std::vector<std::string>& arguments,
            int timeoutMs = 20000) {
        return finishRun(ChildProcess::start(program, arguments), timeoutMs);
    }
    std::unique_ptr<ChildProcess> launch(const std::string& program,
                                         const std::vector<std::string>& arguments) {
        return ChildProcess::start(program, arguments);
    }

    bool waitFor(const std::function<bool()>& condition, int timeoutMs = 10000) {
        return waitUntil(condition, timeoutMs);
    }
    bool waitForLog(const std::string& line, int timeoutMs = 10000) {
        return serverScene_.log().waitFor(line, timeoutMs);
    }
    int logCount(const std::string& line) { return serverScene_.log().count(line); }
    std::string logText() { return serverScene_.log().text(); }

private:
    ServerScene serverScene_{"device-test"};
    std::unique_ptr<ZavoServer> server_;
};

}  // namespace zavo::test
