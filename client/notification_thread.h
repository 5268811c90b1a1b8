#pragma once
// The thread that serves the slot outside the audio cycle: it keeps the slot alive, passes
// the server's notifications (rate changes, driver messages) to the host and answers them,
// and watches that the server is still there. The driver's reset and the server's loss and
// return are handed to reconnect.h.

#include <atomic>
#include <thread>

#include "client/callbacks.h"
#include "client/last_error.h"
#include "client/reconnect.h"
#include "client/session.h"
#include "zavo/zavo_client.h"

namespace zavo::client {

class NotificationThread {
public:
    NotificationThread(const ZavoClient* owner, Session& session, NotificationCallbacks& callbacks,
                       LastError& errors)
        : owner_(owner),
          session_(session),
          callbacks_(callbacks),
          reconnect_(session, callbacks, errors) {}
    ~NotificationThread() { stop(); }
    NotificationThread(const NotificationThread&) = delete;
    NotificationThread& operator=(const NotificationThread&) = delete;

    void start();
    void stop();

private:
    void run();

    const ZavoClient* owner_;
    Session& session_;
    NotificationCallbacks& callbacks_;
    Reconnect reconnect_;
    // Cleared to end the thread; not part of the session's state, as the thread also runs
    // while the session is ServerLost or Detaching.
    std::atomic<bool> running_{false};
    std::thread thread_;
};

}  // namespace zavo::client
