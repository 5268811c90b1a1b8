#include "client/reconnect.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "protocol/protocol.h"

namespace zavo::client {

using CommandLock = Session::CommandLock;

void Reconnect::afterDriverReset() {
    int32_t status;
    {
        CommandLock lock(session_);
        if (session_.state() != SessionState::Attached) return;
        int32_t result = 0;
        status = session_.postChecked(lock, kCommandAttach, &result);
        if (status == ZAVO_OK && result != 1) status = session_.refused(lock, kCommandAttach);
        if (status == ZAVO_OK) {
            status = session_.resumeStreaming(lock);
            // The driver lacks a wanted channel: the slot, still marked started from before
            // the reset, must not play the rest. The host's wish to run stays, so a later
            // reset that brings the channel back starts it again.
            if (status == ZAVO_E_INVALID) session_.post(lock, kCommandStop, &result);
        }
    }
    if (status != ZAVO_OK) errors_.prefix("re-attaching after a driver reset failed: ");
    const auto cb = callbacks_.reset();
    if (cb.fn != nullptr) cb.fn(cb.user, status);
}

void Reconnect::loseServer() {
    {
        CommandLock lock(session_);
        // A detach in between frees the slot itself.
        if (!session_.allows(SessionEvent::ServerGone) || !session_.serverGone()) return;
        session_.take(lock, SessionEvent::ServerGone);
        // Nothing of the slot is used any more: a new server may give it to someone else.
        session_.releaseSlot(lock);
        reattachDelayMs_ = 0;
    }
    report(ZAVO_SERVER_LOST);
}

void Reconnect::awaitServer(const std::atomic<bool>& running) {
    // In slices: the back-off grows to seconds, and a detach meanwhile must not wait it out.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(std::max(100, reattachDelayMs_));
    for (auto now = std::chrono::steady_clock::now(); running && now < until;
         now = std::chrono::steady_clock::now())
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
            until - now, std::chrono::milliseconds(50)));
    if (!running || !isSharedMemoryServed(kSharedRegionName)) return;
    int32_t status;
    {
        CommandLock lock(session_);
        if (!session_.allows(SessionEvent::Reattached)) return;  // detaching
        status = session_.connect(lock);
        if (status == ZAVO_OK) status = session_.resumeStreaming(lock);
        if (status == ZAVO_OK) {
            session_.take(lock, SessionEvent::Reattached);
        } else {
            if (session_.holdsSlot()) {
                // Attached but not streaming as before: leave the slot to others.
                int32_t result = 0;
                session_.post(lock, kCommandDetach, &result);
                session_.releaseSlot(lock);
            }
            // A server that refuses is asked again later, less and less often.
            reattachDelayMs_ = std::min(std::max(1000, reattachDelayMs_ * 2), 30000);
        }
    }
    report(status == ZAVO_OK ? ZAVO_SERVER_REATTACHED : ZAVO_SERVER_REATTACH_FAILED);
}

void Reconnect::report(int32_t event) {
    const auto cb = callbacks_.server();
    if (cb.fn != nullptr) cb.fn(cb.user, event);
}

}  // namespace zavo::client
