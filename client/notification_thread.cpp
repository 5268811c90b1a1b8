#include "client/notification_thread.h"

#include <chrono>

#include "client/own_thread.h"
#include "protocol/protocol.h"

namespace zavo::client {
namespace {

using Clock = std::chrono::steady_clock;

// How often the thread looks whether the server is still there.
constexpr auto kServerCheckInterval = std::chrono::milliseconds(250);

}  // namespace

void NotificationThread::start() {
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void NotificationThread::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void NotificationThread::run() {
    markOwnThread(owner_, OwnThread::Notification);
    auto nextKeepAlive = Clock::now();
    auto nextServerCheck = Clock::now() + kServerCheckInterval;
    while (running_) {
        // No slot: the server went, possibly before a detach now under way.
        if (!session_.holdsSlot()) {
            reconnect_.awaitServer(running_);
            nextKeepAlive = Clock::now();
            nextServerCheck = Clock::now() + kServerCheckInterval;
            continue;
        }
        if (Clock::now() >= nextKeepAlive) {
            session_.keepAlive();
            nextKeepAlive = Clock::now() + std::chrono::seconds(1);
        }
        if (Clock::now() >= nextServerCheck) {
            nextServerCheck = Clock::now() + kServerCheckInterval;
            if (session_.serverGone()) {
                reconnect_.loseServer();
                continue;
            }
        }
        if (!session_.waitForNotification(100)) continue;
        const int32_t code = session_.notificationCode();
        int32_t answer = 0;
        if (code == kNotificationSampleRateChanged) {
            const auto cb = callbacks_.rate();
            if (cb.fn != nullptr) cb.fn(cb.user, session_.sampleRate());
            answer = 1;
        } else if (code == kNotificationDriverMessage) {
            const int32_t selector = session_.messageSelector();
            if (selector == kMessageResetRequest) {
                // The server does not wait for an answer to a reset; a reply event set now
                // would be taken for the answer to its next notification.
                reconnect_.afterDriverReset();
                continue;
            }
            const auto cb = callbacks_.message();
            if (cb.fn != nullptr) answer = cb.fn(cb.user, selector);
        }
        session_.answerNotification(answer);
    }
}

}  // namespace zavo::client
