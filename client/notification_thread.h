#pragma once
// The thread that serves the slot outside the audio cycle: it keeps the slot alive, passes
// the server's notifications (rate changes, driver messages) to the host and answers them,
// watches that the server is still there, and tells the host of its stream's dropouts. The
// driver's reset and the server's loss and return are handed to reconnect.h.

#include <atomic>
#include <thread>

#include "client/callbacks.h"
#include "client/cycle_counts.h"
#include "client/last_error.h"
#include "client/reconnect.h"
#include "client/session.h"
#include "zavo/zavo_client.h"

namespace zavo::client {

class NotificationThread {
public:
    NotificationThread(const ZavoClient* owner, Session& session, NotificationCallbacks& callbacks,
                       CycleCounts& counts, LastError& errors)
        : owner_(owner),
          session_(session),
          callbacks_(callbacks),
          counts_(counts),
          reconnect_(session, callbacks, errors) {}
    ~NotificationThread() { stop(); }
    NotificationThread(const NotificationThread&) = delete;
    NotificationThread& operator=(const NotificationThread&) = delete;

    void start();
    void stop();

private:
    void run();
    // Tells the host of its stream's dropouts since the last look.
    void reportDropouts();

    const ZavoClient* owner_;
    Session& session_;
    NotificationCallbacks& callbacks_;
    CycleCounts& counts_;
    Reconnect reconnect_;
    // Cleared to end the thread; not part of the session's state, as the thread also runs
    // while the session is ServerLost or Detaching.
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace zavo::client
