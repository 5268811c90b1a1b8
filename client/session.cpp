#include "client/session.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "client/audio_thread.h"
#include "platform/instance_lock.h"
#include "platform/object_identity.h"
#include "platform/object_names.h"
#include "platform/process_launch.h"
#include "platform/user_directories.h"
#include "protocol/client_name.h"
#include "protocol/protocol.h"

namespace zavo::client {
namespace {

using Clock = std::chrono::steady_clock;

// How long a watcher testing a slot's lock may hold it.
constexpr int32_t kSlotLockWaitMs = 20;

std::string regionPath() {
    const auto name = sharedMemoryObjectName(kSharedRegionName);
    return name ? kSharedDirectory + *name : std::string(kSharedRegionName);
}

// $ZAVO_SERVER_PROGRAM, else the headless server of the installation this library belongs
// to, found from the library's own place (an installation moved, or made with another prefix
// than the configured one), else the configured place.
std::string defaultServerProgram() {
    if (const char* env = std::getenv("ZAVO_SERVER_PROGRAM"); env != nullptr && *env != 0)
        return env;
    if (const std::string library = directoryOfCode(reinterpret_cast<const void*>(&regionPath));
        !library.empty()) {
        std::error_code error;
        const auto beside = std::filesystem::path(library) / ZAVO_SERVER_FROM_LIBRARY;
        const auto status = std::filesystem::status(beside, error);
        if (!error && std::filesystem::is_regular_file(status) &&
            (status.permissions() & std::filesystem::perms::owner_exec) !=
                std::filesystem::perms::none)
            return beside.lexically_normal().string();
    }
    return ZAVO_INSTALLED_SERVER_PROGRAM;
}

// Where a server started on demand writes: the user's state directory, not this client's
// own output, which the server would otherwise hold open for as long as it runs.
std::string serverOutputFile() {
    const std::string directory = userStateDirectory();
    if (directory.empty() || !makeDirectories(directory)) return {};
    return directory + "/server.log";
}

constexpr char kServerEndedText[] = "the ZAVO server ended before it served this client";

const char* commandName(int32_t command) {
    switch (command) {
        case kCommandAttach: return "Attach";
        case kCommandDetach: return "Detach";
        case kCommandStart: return "Start";
        case kCommandStop: return "Stop";
        case kCommandCanSampleRate: return "CanSampleRate";
        case kCommandSetSampleRate: return "SetSampleRate";
        case kCommandNoAction: return "NoAction";
        case kCommandSetClockSource: return "SetClockSource";
        case kCommandCreateBuffers: return "CreateBuffers";
        case kCommandFuture: return "Future";
        default: return "an unknown command";
    }
}

}  // namespace

Session::Session(const ZavoClientOptions& options, LastError& errors, AudioThread& audio)
    : name_(utf8ToUtf16(options.name != nullptr ? options.name : "ZAVO client", kClientNameUnits)),
      startServer_(options.startServer != 0),
      serverProgram_(options.serverProgram != nullptr ? options.serverProgram
                                                      : defaultServerProgram()),
      timeoutMs_(options.timeoutMs > 0 ? options.timeoutMs : 2000),
      serverStartTimeoutMs_(options.serverStartTimeoutMs > 0 ? options.serverStartTimeoutMs
                                                             : 5000),
      errors_(errors),
      audio_(audio) {}

bool Session::take(const CommandLock&, SessionEvent event) {
    const std::optional<SessionState> next = after(state_.load(), event);
    if (!next) return false;
    state_.store(*next);
    return true;
}

int32_t Session::ensureServer() {
    std::string problem;
    const InstanceState state = probeInstanceLock(kInstanceLockName, &problem);
    if (state == InstanceState::Running) return ZAVO_OK;
    // Nobody can tell whether a server runs, and none could start: starting one anyway would
    // leave a server per attach, each zeroing the region under the others' clients.
    if (state == InstanceState::Unusable)
        return errors_.fail(ZAVO_E_SYSTEM,
                            "the ZAVO server's single-instance lock cannot be used: " + problem);
    // Another user's object under the region's name: no server can serve there, started or
    // not.
    if (const std::string planted = unusableSectionProblem(kSharedRegionName); !planted.empty())
        return errors_.fail(ZAVO_E_SYSTEM,
                            "the ZAVO server's shared region cannot be used: " + planted);
    if (!startServer_)
        return errors_.fail(ZAVO_E_NO_SERVER,
                            "no ZAVO server is running (and starting one is switched off)");
    std::string error;
    DetachedProgram server;
    server.program = serverProgram_;
    server.outputFile = serverOutputFile();
    // The headless program then keeps the file itself, moving it aside while it runs when
    // it grows too long; any other program just writes to it.
    if (!server.outputFile.empty())
        server.environment.emplace_back(kServerLogVariable, server.outputFile);
    if (!launchDetached(server, error))
        return errors_.fail(ZAVO_E_NO_SERVER,
                            "no ZAVO server is running and none could be started: " + error);
    const auto deadline = Clock::now() + std::chrono::milliseconds(serverStartTimeoutMs_);
    while (Clock::now() < deadline) {
        if (isInstanceLockHeld(kInstanceLockName)) return ZAVO_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return errors_.fail(ZAVO_E_NO_SERVER,
                        "the ZAVO server program " + serverProgram_ + " did not come up");
}

int32_t Session::mapServedRegion(int timeoutMs) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The name may have been given to another object since this client mapped it (a
        // server started after the old region was removed); then the new one is mapped.
        const auto current = sectionObjectId(kSharedRegionName);
        if (region_ == nullptr || !current || memory_->objectId() != current) {
            auto fresh = std::make_unique<SharedMemory>();
            if (void* base = fresh->map(kSharedRegionName, kSharedRegionSize)) {
                std::lock_guard<std::mutex> lock(regionMutex_);
                if (region_ != nullptr) retiredMemory_.push_back(std::move(memory_));
                memory_ = std::move(fresh);
                region_ = regionAt(base);
            }
        }
        // A server marks the region once it has zeroed it; a claim made earlier could be
        // wiped.
        if (region_ != nullptr && memory_->isServed()) return ZAVO_OK;
        // The server found running may have ended since (an idle one leaving just as this
        // client came): then nobody will serve this region, and the caller looks again.
        if (!isInstanceLockHeld(kInstanceLockName))
            return errors_.fail(ZAVO_E_NO_SERVER, kServerEndedText);
        if (Clock::now() >= deadline) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (region_ == nullptr) {
        const std::string problem = unusableSectionProblem(kSharedRegionName);
        return errors_.fail(ZAVO_E_SYSTEM,
                            "the shared region of the ZAVO server cannot be opened" +
                                (problem.empty() ? std::string() : ": " + problem));
    }
    return errors_.fail(ZAVO_E_NO_SERVER,
                        "a ZAVO server runs but does not serve its shared region " +
                            regionPath() +
                            ": the region was removed while the server runs; restart "
                            "the server once its clients have ended");
}

int Session::claimFreeSlot(uint32_t skipped) {
    for (int i = 0; i < kMaxClients; ++i) {
        if ((skipped & (1u << i)) != 0) continue;
        ClientSlot& candidate = region_->slots[i];
        if (sharedLoad(candidate.inUse) != 0) continue;
        sharedStore(candidate.keepAlive, 0);
        sharedStore(candidate.eventNumber, i);
        int32_t expected = 0;
        if (!std::atomic_ref<int32_t>(candidate.inUse).compare_exchange_strong(expected, 1))
            continue;
        // A command its last client left must not pass for one of this client's. Only the
        // winner clears it: before the claim it may be another winner's command in flight.
        sharedStore(candidate.command, 0);
        // The slot's lock from the claim to the detach: the server drops this client at once
        // if its process ends. A process that still holds it (a client dropped by the server
        // that has not noticed yet) keeps the slot; a lock file that cannot be used leaves
        // this client with the keep-alive rule alone.
        switch (slotLock_.acquire(i, kSlotLockWaitMs)) {
            case SlotLockResult::HeldElsewhere: {
                int32_t mine = 1;
                std::atomic_ref<int32_t>(candidate.inUse).compare_exchange_strong(mine, 0);
                continue;
            }
            case SlotLockResult::Acquired:
                // The server frees the slot at once should this process end before its
                // Attach is answered: the lock is known to be this client's.
                sharedStore(candidate.lockHeld, 1);
                break;
            case SlotLockResult::Unusable:
                break;
        }
        return i;
    }
    return -1;
}

int32_t Session::connect(const CommandLock& lock) {
    if (const int32_t status = mapServedRegion(serverStartTimeoutMs_); status != ZAVO_OK)
        return status;
    for (const char* name : {kRequestEventName, kProcessReplyEventName}) {
        Signal& signal = name == kRequestEventName ? requestSignal_ : processReplySignal_;
        if (signal.create(name)) continue;
        const std::string problem = unusableEventProblem(name);
        return errors_.fail(ZAVO_E_SYSTEM, "the ZAVO server's events cannot be opened" +
                                               (problem.empty() ? std::string() : ": " + problem));
    }

    // Slots whose events cannot be used (another user's objects under their names): the
    // next free slot is tried, and the first such object named if none is left.
    uint32_t eventsTaken = 0;
    std::string takenProblem;
    // A claim can be wiped by a server that zeroes the region right after starting; then
    // the slot reads free again and the claim is repeated.
    for (int attempt = 0; attempt < 3;) {
        const int index = claimFreeSlot(eventsTaken);
        if (index < 0 && eventsTaken != 0)
            return errors_.fail(ZAVO_E_SYSTEM,
                                "the ZAVO client slot's events cannot be opened" +
                                    (takenProblem.empty() ? std::string() : ": " + takenProblem));
        if (index < 0) return errors_.fail(ZAVO_E_NO_SLOT, "all 16 ZAVO client slots are in use");
        slot_ = &region_->slots[index];
        slotIndex_ = index;
        std::memset(slot_->clientName, 0, sizeof slot_->clientName);
        std::memcpy(slot_->clientName, name_.data(), name_.size() * sizeof(char16_t));
        if (std::string problem; !openSlotEvents(index, problem)) {
            giveBack(*slot_);
            releaseSlot(lock);
            eventsTaken |= 1u << index;
            if (takenProblem.empty()) takenProblem = problem;
            continue;
        }
        ++attempt;
        adoptChannels(lock);
        // Answer process requests from now on: the slot may still be marked started.
        audio_.start(*region_, *slot_, event(SlotEvent::ProcessRequest), processReplySignal_);
        int32_t result = 0;
        const int32_t status = post(lock, kCommandAttach, &result);
        if (status == ZAVO_OK && result == 1 && sharedLoad(slot_->inUse) == 1) return ZAVO_OK;
        ClientSlot* claimed = slot_;
        if (status != ZAVO_OK) {
            // Given back before the lock goes: a server that finds the lock free while the
            // slot is still claimed and marked takes this client for dead.
            giveBack(*claimed);
            releaseSlot(lock);
            return errors_.fail(status, status == ZAVO_E_NO_SERVER
                                            ? kServerEndedText
                                            : "the ZAVO server did not answer the attach request");
        }
        releaseSlot(lock);
        if (result == 0 && sharedLoad(claimed->inUse) == 0) continue;  // wiped by a new server
        return refused(lock, kCommandAttach);
    }
    return errors_.fail(ZAVO_E_TIMEOUT, "the ZAVO server was restarting; try again");
}

void Session::giveBack(ClientSlot& slot) {
    sharedStore(slot.lockHeld, 0);
    int32_t mine = 1;
    std::atomic_ref<int32_t>(slot.inUse).compare_exchange_strong(mine, 0);
}

bool Session::serverEndedMeanwhile() {
    return probeInstanceLock(kInstanceLockName) == InstanceState::NotRunning;
}

void Session::releaseSlot(const CommandLock&) {
    audio_.stop();
    closeSlotEvents();
    slotLock_.release();
    slot_ = nullptr;
    slotIndex_ = -1;
}

bool Session::openSlotEvents(int index, std::string& problem) {
    bool all = true;
    for (SlotEvent which : kSlotEvents) {
        EventHandle& handle = events_[slotEventIndex(which)];
        const std::string name = slotEventName(which, index);
        handle = Signal::createEvent(name);
        if (handle == kNoEvent && problem.empty()) problem = unusableEventProblem(name);
        all = all && handle != kNoEvent;
    }
    return all;
}

void Session::closeSlotEvents() {
    for (EventHandle& handle : events_) {
        Signal::closeEvent(handle);
        handle = kNoEvent;
    }
}

int32_t Session::post(const CommandLock&, int32_t command, int32_t* result) {
    const EventHandle reply = event(SlotEvent::CommandReply);
    Signal::signalAndWait(reply, 0);  // drop a reply left over from a timed-out command
    sharedStore(slot_->result, 0);
    sharedStore(slot_->command, command);
    requestSignal_.signal();
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs_);
    for (;;) {
        // The reply event is the answer. Between slices of the wait: a cleared command is
        // one too (a failed Attach on a slot whose events the server never made sets no
        // reply event), and a server that has ended will not answer.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return ZAVO_E_TIMEOUT;
        if (Signal::waitOrPause(reply, static_cast<int32_t>(std::min<int64_t>(left, 50)))) break;
        if (sharedLoad(slot_->command) == 0) break;
        if (!memory_->isServed()) return ZAVO_E_NO_SERVER;
    }
    if (result != nullptr) *result = sharedLoad(slot_->result);
    return ZAVO_OK;
}

int32_t Session::postChecked(const CommandLock& lock, int32_t command, int32_t* result) {
    const int32_t status = post(lock, command, result);
    if (status == ZAVO_E_NO_SERVER)
        return errors_.fail(status, std::string("the ZAVO server ended before it answered ") +
                                        commandName(command));
    if (status != ZAVO_OK)
        return errors_.fail(status, std::string("the ZAVO server did not answer ") +
                                        commandName(command) + " in time");
    return ZAVO_OK;
}

int32_t Session::refused(const CommandLock&, int32_t command, const std::string& detail) {
    std::string text = std::string("the ZAVO server refused ") + commandName(command);
    if (!detail.empty()) text += " (" + detail + ")";
    char message[128];
    std::memcpy(message, region_->header.driverMessage, sizeof message);
    message[127] = 0;
    // After a good open the status text says only that, which tells nothing of a refusal.
    const bool stock = sharedLoad(region_->header.driverLoaded) != 0 &&
                       std::strcmp(message, "ZAVO Driver opened.") == 0;
    if (message[0] != 0 && !stock) text += std::string(": ") + message;
    return errors_.fail(ZAVO_E_REFUSED, text);
}

int32_t Session::checkWanted(const CommandLock&, const std::vector<int32_t>& inputs,
                             const std::vector<int32_t>& outputs) {
    const RegionHeader& h = region_->header;
    if (sharedLoad(h.driverLoaded) == 0) return ZAVO_OK;
    struct Side {
        const std::vector<int32_t>& wanted;
        int32_t count;
        const char* kind;
    };
    for (const Side& side : {Side{inputs, sharedLoad(h.inputChannelCount), "input"},
                             Side{outputs, sharedLoad(h.outputChannelCount), "output"}}) {
        const int32_t count = std::clamp(side.count, int32_t{0}, int32_t{kMaxChannels});
        for (int32_t c : side.wanted)
            if (c >= count)
                return errors_.fail(
                    ZAVO_E_INVALID,
                    std::string(side.kind) + " channel " + std::to_string(c) +
                        " does not exist: the driver has " + std::to_string(count) + " " +
                        side.kind + " channels" +
                        (count > 0 ? " (0 to " + std::to_string(count - 1) + ")" : ""));
    }
    return ZAVO_OK;
}

void Session::adoptChannels(const CommandLock&) { audio_.adopt(*region_, *slot_); }

int32_t Session::resumeStreaming(const CommandLock& lock) {
    int32_t result = 0;
    const std::vector<int32_t>& inputs = audio_.wantedInputs();
    const std::vector<int32_t>& outputs = audio_.wantedOutputs();
    if (!inputs.empty() || !outputs.empty()) {
        // The driver opened anew may lack channels the host wants.
        if (const int32_t checked = checkWanted(lock, inputs, outputs); checked != ZAVO_OK)
            return checked;
        if (const int32_t posted = postChecked(lock, kCommandCreateBuffers, &result);
            posted != ZAVO_OK)
            return posted;
        if (result != 1) return refused(lock, kCommandCreateBuffers);
    }
    if (audio_.hostStarted) {
        if (const int32_t posted = postChecked(lock, kCommandStart, &result); posted != ZAVO_OK)
            return posted;
        if (result != 1) return refused(lock, kCommandStart);
    }
    return ZAVO_OK;
}

bool Session::serverGone() const {
    return !memory_->isServed() ||
           (sharedLoad(slot_->inUse) == 0 && sharedLoad(slot_->resetPending) == 0);
}

void Session::keepAlive() { sharedStore(slot_->keepAlive, 0); }

bool Session::waitForNotification(int32_t timeoutMs) {
    return Signal::waitOrPause(event(SlotEvent::ServerRequest), timeoutMs);
}

int32_t Session::notificationCode() const { return sharedLoad(slot_->notification); }

int32_t Session::messageSelector() const { return sharedLoad(slot_->messageSelector); }

double Session::sampleRate() const { return sharedLoad(region_->header.sampleRate); }

void Session::answerNotification(int32_t answer) {
    sharedStore(slot_->notificationReply, answer);
    Signal::signal(event(SlotEvent::ServerRequestReply));
}

}  // namespace zavo::client
