#pragma once
// How the client gets a slot back, on the notification thread: after the driver's reset
// (attach again on the same slot), and after the server's loss (let the slot go, wait until a
// server serves, claim a slot anew). Either way the host's channels and started state are
// restored, and the host is told through its reset or server callback.

#include <atomic>
#include <cstdint>

#include "client/callbacks.h"
#include "client/last_error.h"
#include "client/session.h"

namespace zavo::client {

class Reconnect {
public:
    Reconnect(Session& session, NotificationCallbacks& callbacks, LastError& errors)
        : session_(session), callbacks_(callbacks), errors_(errors) {}

    // The server reset its driver and expects this client to attach again.
    void afterDriverReset();
    // The server was found gone: lets go of the slot, unless a detach came first.
    void loseServer();
    // Waits a while (longer after each refusal), then attaches again if a server serves.
    // `running`: the notification thread's own flag; once it is cleared (a detach), no
    // attempt is made.
    void awaitServer(const std::atomic<bool>& running);

private:
    void report(int32_t event);

    Session& session_;
    NotificationCallbacks& callbacks_;
    LastError& errors_;
    int reattachDelayMs_ = 0;
};

}  // namespace zavo::client
