#include "client/notification_thread.h"

#include <chrono>

#include "client/own_thread.h"
#include "protocol/protocol.h"

namespace zavo::client {
namespace {

using Clock = std::chrono::steady_clock;

// How often the thread looks whether the server is still there.
constexpr auto kServerCheckInterval = std::chrono::milliseconds(250);
// How often it looks at the server's cycle counts: as often as the server publishes them.
constexpr auto kCountsInterval = std::chrono::milliseconds(100);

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
    auto nextCounts = Clock::now();
    counts_.forget();
    while (running_) {
        // No slot: the server went, possibly before a detach now under way.
        if (!session_.holdsSlot()) {
            reconnect_.awaitServer(running_);
            // Another server, perhaps: its counts are another object.
            counts_.forget();
            nextKeepAlive = Clock::now();
            nextServerCheck = Clock::now() + kServerCheckInterval;
            continue;
        }
        if (Clock::now() >= nextCounts) {
            nextCounts = Clock::now() + kCountsInterval;
            reportDropouts();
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

void NotificationThread::reportDropouts() {
    const int32_t slot = session_.slotForHost();
    if (slot < 0) return;
    const CycleCounts::Change change = counts_.poll(slot);
    const auto cb = callbacks_.xrun();
    if (cb.fn == nullptr) return;
    if (change.late != 0) cb.fn(cb.user, ZAVO_XRUN_LATE_REPLY, change.late);
    if (change.missed != 0) cb.fn(cb.user, ZAVO_XRUN_MISSED, change.missed);
    if (change.incomplete != 0) cb.fn(cb.user, ZAVO_XRUN_INCOMPLETE_CYCLE, change.incomplete);
}

}  // namespace zavo::client
