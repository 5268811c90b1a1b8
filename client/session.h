#pragma once
// The client's session with the server: the shared region, the slot claimed there with its
// lock and events, the commands posted on it, and the session's state (session_state.h).
//
// Commands come from the host's thread and, after a driver reset or the server's return,
// from the notification thread: one at a time, under the command lock. Whoever holds it may
// change the slot and the state; the calls that need it take a CommandLock as proof. While
// the notification thread runs, only it changes the slot (when the server goes or comes
// back), so it may use the slot without the lock: the calls marked "notification thread".

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "client/last_error.h"
#include "client/session_state.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/slot_lock.h"
#include "protocol/protocol.h"
#include "protocol/shared_region.h"
#include "zavo/zavo_client.h"

namespace zavo::client {

class AudioThread;

class Session {
public:
    // The command lock, held for the object's life.
    class CommandLock {
    public:
        explicit CommandLock(Session& session) : lock_(session.commandMutex_) {}

    private:
        std::lock_guard<std::mutex> lock_;
    };

    // `audio` is started and stopped with the slot.
    Session(const ZavoClientOptions& options, LastError& errors, AudioThread& audio);
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // The state. It may be read from any thread; it changes only through take.
    SessionState state() const { return state_.load(); }
    bool allows(SessionEvent event) const { return after(state(), event).has_value(); }
    // Moves on as `event` leads (session_state.h); false, and nothing changed, where it does
    // not apply.
    bool take(const CommandLock&, SessionEvent event);
    // What zavo_client_is_attached and zavo_client_slot tell. Any thread.
    bool attachedForHost() const { return client::attachedForHost(state()); }
    int32_t slotForHost() const { return attachedForHost() ? slotIndex_.load() : -1; }

    // Runs `work(lock, slot)` with the command lock held, once the client is attached and its
    // server is there; otherwise fails saying which of the two is missing.
    template <class Work>
    int32_t withSlot(Work&& work) {
        CommandLock lock(*this);
        switch (state()) {
            case SessionState::Attached:
                return work(lock, *slot_);
            case SessionState::ServerLost:
                return errors_.fail(
                    ZAVO_E_NO_SERVER,
                    "the ZAVO server has gone; the client attaches again when one is back");
            case SessionState::Detached:
            case SessionState::Detaching:
                break;
        }
        return errors_.fail(ZAVO_E_INVALID, "the client is not attached");
    }

    // Makes sure a server runs: starts one when none does and the host allows it. No lock.
    int32_t ensureServer();
    // Maps the served region, claims a slot, takes its lock and attaches; the audio thread
    // runs from before the Attach on. On failure no slot is held.
    int32_t connect(const CommandLock&);
    // After a failed connect: the server found running has ended meanwhile, so that another
    // may be started or found. No lock.
    static bool serverEndedMeanwhile();
    // Lets go of the slot: audio thread, events and slot lock.
    void releaseSlot(const CommandLock&);
    // Notification thread, or command lock held.
    bool holdsSlot() const { return slot_ != nullptr; }

    // Posts `command` and waits for its answer for the command time-out: ZAVO_E_TIMEOUT, with
    // no text, when none comes. The server's `result` goes to *result.
    int32_t post(const CommandLock&, int32_t command, int32_t* result);
    // The same, with a text naming the command when it is not answered.
    int32_t postChecked(const CommandLock&, int32_t command, int32_t* result);
    // A command the server answered with failure: ZAVO_E_REFUSED, with a text naming it, the
    // detail, and the driver's status text when that tells something.
    int32_t refused(const CommandLock&, int32_t command, const std::string& detail = "");
    // Whether the wanted channels exist in the loaded driver; while the server has no driver
    // loaded (a reset under way) nothing can be told and they pass.
    int32_t checkWanted(const CommandLock&, const std::vector<int32_t>& inputs,
                        const std::vector<int32_t>& outputs);
    // Marks the host's channels in the slot and points the audio thread at them.
    void adoptChannels(const CommandLock&);
    // After a re-attach: buffers and start as the host had them.
    int32_t resumeStreaming(const CommandLock&);

    // Notification thread: the slot's side outside the audio cycle.
    // The server has gone (its serving mark with it), or no longer counts this client: a slot
    // found free without a reset under way was dropped or zeroed by a new server.
    bool serverGone() const;
    void keepAlive();
    // Waits up to `timeoutMs` for a notification; false when none came.
    bool waitForNotification(int32_t timeoutMs);
    int32_t notificationCode() const;
    int32_t messageSelector() const;
    double sampleRate() const;
    void answerNotification(int32_t answer);

    // Calls `read(region)` with the region mapped now; false when none is. Any thread: a
    // re-attach may map another region meanwhile.
    template <class Read>
    bool readRegion(Read&& read) {
        std::lock_guard<std::mutex> lock(regionMutex_);
        if (region_ == nullptr) return false;
        read(static_cast<const SharedRegion&>(*region_));
        return true;
    }

private:
    // Maps the region the name refers to now (keeping the present mapping when it is the
    // same object) and waits until a server marks it as served.
    int32_t mapServedRegion(int timeoutMs);
    // Claims a free slot, none of `skipped` (bit i: slot i), and takes its lock; -1 when
    // none is free.
    int claimFreeSlot(uint32_t skipped);
    // Gives a claim back without a Detach: the lock's mark first, then inUse, while the lock
    // is still held.
    static void giveBack(ClientSlot& slot);
    // Opens the events of slot `index`; when one cannot be used, `problem` says what lies
    // under its name.
    bool openSlotEvents(int index, std::string& problem);
    void closeSlotEvents();
    EventHandle event(SlotEvent which) const { return events_[slotEventIndex(which)]; }

    // Options, with the defaults filled in.
    const std::u16string name_;
    const bool startServer_;
    const std::string serverProgram_;
    const int timeoutMs_;
    const int serverStartTimeoutMs_;

    LastError& errors_;
    AudioThread& audio_;

    std::mutex commandMutex_;
    std::atomic<SessionState> state_{SessionState::Detached};

    // A region found replaced after a server's end is mapped anew; the old mapping is kept
    // until the client ends, so that nothing that still points into it can fault. The mapping
    // changes with both locks held: regionMutex_ is for the host's reads of the header.
    std::unique_ptr<SharedMemory> memory_ = std::make_unique<SharedMemory>();
    std::vector<std::unique_ptr<SharedMemory>> retiredMemory_;
    std::mutex regionMutex_;
    SharedRegion* region_ = nullptr;

    ClientSlot* slot_ = nullptr;
    std::atomic<int> slotIndex_{-1};
    SlotLock slotLock_;
    Signal requestSignal_;
    Signal processReplySignal_;
    EventHandle events_[kSlotEventCount] = {kNoEvent, kNoEvent, kNoEvent, kNoEvent};
};

}  // namespace zavo::client
