/*
 * Implements the client's operations on its session, audio thread, notifications and counts. A
 * command call refuses to run on the client's own threads, checks its arguments without a lock,
 * then runs under the session's command lock through withSlot: it writes its arguments into the
 * shared slot, posts the command and turns a result other than 1 into a refusal. attach loops over
 * ensureServer and connect, then starts notifications; detach posts the detach, joins the threads
 * and releases the slot. Queries read the shared region or the audio thread's atomics instead.
 */
#include "client/client.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "client/own_thread.h"
#include "protocol/protocol.h"

using namespace zavo;
using namespace zavo::client;

// Host channel numbers index the slot's arrays directly, so the public limit and the protocol's
// must be equal.
static_assert(ZAVO_MAX_CHANNELS == kMaxChannels);

using CommandLock = Session::CommandLock;

ZavoClient::ZavoClient(const ZavoClientOptions& options)
    : session(options, errors, audio), notifications(this, session, callbacks, counts, errors) {}

// Detaching here joins the threads before the members they use are destroyed.
ZavoClient::~ZavoClient() {
    detach();
}

int32_t ZavoClient::attach() {
    // Its threads are started here and joined by a detach under way on the host's thread.
    if (onOwnThread(this))
        return errors.fail(ZAVO_E_INVALID,
                           "zavo_client_attach was called from a callback of the same client; "
                           "call it from another thread");
    // A second attach succeeds without doing anything.
    if (session.attachedForHost()) return ZAVO_OK;
    // A server found running may end before it serves this client (an idle one leaving just
    // as the client comes): then the next one is started or found.
    for (int round = 0;; ++round) {
        if (const int32_t status = session.ensureServer(); status != ZAVO_OK) return status;
        // The lock is taken per round, after ensureServer, which therefore runs without it.
        CommandLock lock(session);
        const int32_t status = session.connect(lock);
        if (status == ZAVO_OK) {
            session.take(lock, SessionEvent::Attach);
            break;
        }
        if (round >= 2 || status != ZAVO_E_NO_SERVER || !Session::serverEndedMeanwhile())
            return status;
    }
    // Notifications start only once the attach has been taken into the session, outside the
    // command lock.
    notifications.start();
    return ZAVO_OK;
}

int32_t ZavoClient::detach() {
    // A detach joins the library's threads: the calling thread would wait for itself.
    if (onOwnThread(this))
        return errors.fail(ZAVO_E_INVALID,
                           "zavo_client_detach was called from a callback of the same client; "
                           "call it from another thread");
    if (!session.attachedForHost()) return ZAVO_OK;
    {
        CommandLock lock(session);
        int32_t result = 0;
        // The slot's lock goes only once the server has freed the slot.
        if (session.state() == SessionState::Attached) session.post(lock, kCommandDetach, &result);
        session.take(lock, SessionEvent::Detach);
    }
    // hostStarted is cleared before the joins, so any cycle still answered skips the callback;
    // both threads are joined with the command lock released.
    audio.hostStarted = false;
    notifications.stop();
    audio.stop();
    CommandLock lock(session);
    // The slot goes only after both threads are joined, so neither can touch it afterwards.
    if (session.holdsSlot()) session.releaseSlot(lock);
    session.take(lock, SessionEvent::ThreadsEnded);
    return ZAVO_OK;
}

int32_t ZavoClient::setChannels(const int32_t* inputs, int32_t inputCount, const int32_t* outputs,
                                int32_t outputCount) {
    // The audio thread holds the channel lock while it runs the process callback.
    if (onAudioThread(this))
        return errors.fail(ZAVO_E_INVALID,
                           "zavo_client_set_channels was called from the process callback; "
                           "call it from another thread");
    // An empty list may come with a null pointer; a positive count needs one.
    if (inputCount < 0 || outputCount < 0 || (inputCount > 0 && inputs == nullptr) ||
        (outputCount > 0 && outputs == nullptr))
        return errors.fail(ZAVO_E_INVALID, "invalid channel list");
    // Each index is range-checked here, since adopt uses them to index the slot's marks unchecked.
    for (int32_t i = 0; i < inputCount; ++i)
        if (inputs[i] < 0 || inputs[i] >= kMaxChannels)
            return errors.fail(ZAVO_E_INVALID, "input channel out of range");
    for (int32_t i = 0; i < outputCount; ++i)
        if (outputs[i] < 0 || outputs[i] >= kMaxChannels)
            return errors.fail(ZAVO_E_INVALID, "output channel out of range");
    int32_t result = 0;
    return session.withSlot([&](const CommandLock& lock, ClientSlot&) {
        std::vector<int32_t> in(inputs, inputs + inputCount);
        std::vector<int32_t> out(outputs, outputs + outputCount);
        // A channel the driver lacks would be wanted in vain: its output never played.
        if (const int32_t checked = session.checkWanted(lock, in, out); checked != ZAVO_OK)
            return checked;
        // The lists go to the audio thread before adoptChannels marks them in the slot and the
        // buffers are recreated.
        audio.setWanted(std::move(in), std::move(out));
        session.adoptChannels(lock);
        const int32_t posted = session.postChecked(lock, kCommandCreateBuffers, &result);
        // A post that succeeds but answers other than 1 is a refusal, which refused turns into an
        // error status.
        if (posted == ZAVO_OK && result != 1) return session.refused(lock, kCommandCreateBuffers);
        return posted;
    });
}

int32_t ZavoClient::start() {
    int32_t result = 0;
    // Set before the post with release, pairing with run's acquire, so the first cycle after the
    // server starts can already call back; cleared again if the start fails.
    audio.hostStarted.store(true, std::memory_order_release);
    const int32_t status = session.withSlot([&](const CommandLock& lock, ClientSlot&) {
        // The driver may have changed since the channels were set (a reset, another server).
        if (const int32_t checked =
                session.checkWanted(lock, audio.wantedInputs(), audio.wantedOutputs());
            checked != ZAVO_OK)
            return checked;
        const int32_t posted = session.postChecked(lock, kCommandStart, &result);
        if (posted == ZAVO_OK && result != 1) return session.refused(lock, kCommandStart);
        return posted;
    });
    if (status != ZAVO_OK) audio.hostStarted = false;
    return status;
}

int32_t ZavoClient::stop() {
    // Cleared before the post, so the callback stops even if posting fails.
    audio.hostStarted = false;
    return post(kCommandStop, nullptr);
}

int32_t ZavoClient::post(int32_t command, int32_t* result) {
    return session.withSlot([&](const CommandLock& lock, ClientSlot&) {
        return session.postChecked(lock, command, result);
    });
}

int32_t ZavoClient::postRate(int32_t command, double rate) {
    return session.withSlot([&](const CommandLock& lock, ClientSlot& slot) {
        // The rate is in the slot before the command, which is the only way the server learns it.
        sharedStore(slot.requestedRate, rate);
        int32_t result = 0;
        const int32_t posted = session.postChecked(lock, command, &result);
        if (posted == ZAVO_OK && result != 1) {
            char hz[32];
            // %g keeps the number short: 48000 prints as "48000 Hz", 44100.5 as "44100.5 Hz".
            std::snprintf(hz, sizeof hz, "%g Hz", rate);
            return session.refused(lock, command, hz);
        }
        return posted;
    });
}

int32_t ZavoClient::setClockSource(int32_t index) {
    return session.withSlot([&](const CommandLock& lock, ClientSlot& slot) {
        sharedStore(slot.clockSourceIndex, index);
        int32_t result = 0;
        const int32_t posted = session.postChecked(lock, kCommandSetClockSource, &result);
        if (posted == ZAVO_OK && result != 1)
            return session.refused(lock, kCommandSetClockSource, "source " + std::to_string(index));
        return posted;
    });
}

int32_t ZavoClient::future(int32_t selector, void* block, int32_t blockSize, int32_t* answer) {
    // A zero size with a null block is allowed: nothing is copied either way.
    if (blockSize < 0 || (blockSize > 0 && block == nullptr))
        return errors.fail(ZAVO_E_INVALID, "invalid parameter block (none, or a negative size)");
    const int32_t capacity = futureBlockCapacity(selector);
    // Each selector has its own area in the slot; a block larger than it is refused before any
    // lock.
    if (blockSize > capacity) return errors.fail(ZAVO_E_INVALID, "parameter block too large");
    int32_t result = 0;
    const int32_t status = session.withSlot([&](const CommandLock& lock, ClientSlot& slot) {
        uint8_t* area = futureBlockOf(slot, selector);
        if (blockSize > 0) std::memcpy(area, block, static_cast<size_t>(blockSize));
        sharedStore(slot.futureSelector, selector);
        const int32_t posted = session.postChecked(lock, kCommandFuture, &result);
        if (posted == ZAVO_OK && blockSize > 0)
            std::memcpy(block, area, static_cast<size_t>(blockSize));
        return posted;
    });
    if (status != ZAVO_OK) return status;
    // answer is written only on success.
    if (answer != nullptr) *answer = result;
    return ZAVO_OK;
}

int32_t ZavoClient::driverFacts(ZavoDriverFacts* facts) {
    if (facts == nullptr) return errors.fail(ZAVO_E_INVALID, "no place for the driver facts");
    const bool mapped = session.readRegion([&](const SharedRegion& region) {
        const RegionHeader& h = region.header;
        *facts = ZavoDriverFacts{};
        facts->sampleRate = sharedLoad(h.sampleRate);
        facts->inputChannels = sharedLoad(h.inputChannelCount);
        facts->outputChannels = sharedLoad(h.outputChannelCount);
        facts->bufferSize = sharedLoad(h.bufferSize);
        facts->inputLatency = sharedLoad(h.inputLatency);
        facts->outputLatency = sharedLoad(h.outputLatency);
        facts->outputReadySupported = sharedLoad(h.outputReadySupported);
        facts->clockSourceCount = sharedLoad(h.clockSourceCount);
        facts->driverRunning = sharedLoad(h.driverRunning);
        std::memcpy(facts->driverName, h.driverName, sizeof facts->driverName);
        // The last byte is forced to 0, so the copied name is terminated even if the shared bytes
        // are not.
        facts->driverName[127] = 0;
        std::memcpy(facts->driverMessage, h.driverMessage, sizeof facts->driverMessage);
        facts->driverMessage[127] = 0;
    });
    // readRegion returns false while no region is mapped, that is before an attach.
    if (!mapped)
        return errors.fail(ZAVO_E_INVALID, "the driver facts are known once the client attached");
    return ZAVO_OK;
}

int32_t ZavoClient::counters(ZavoClientCounters* out) {
    if (out == nullptr) return errors.fail(ZAVO_E_INVALID, "no place for the counters");
    const int32_t slot = session.slotForHost();
    if (slot < 0) return errors.fail(ZAVO_E_INVALID, "the counters are known once the client attached");
    // counts.read fails when the server publishes no statistics.
    if (!counts.read(slot, out))
        return errors.fail(ZAVO_E_SYSTEM, "the server publishes no cycle statistics");
    return ZAVO_OK;
}

int32_t ZavoClient::cycleLoad(ZavoCycleLoad* load) {
    if (load == nullptr) return errors.fail(ZAVO_E_INVALID, "no place for the cycle load");
    if (session.slotForHost() < 0)
        return errors.fail(ZAVO_E_INVALID, "the cycle load is known once the client attached");
    if (!counts.readLoad(load))
        return errors.fail(ZAVO_E_SYSTEM, "the server publishes no cycle statistics");
    return ZAVO_OK;
}

int32_t ZavoClient::cycleTime(int64_t* systemTimeNs, int64_t* samplePosition) {
    // No error text: the call is made from the process callback, which must not lock.
    if (audio.cyclesSeen.load(std::memory_order_acquire) == 0) return ZAVO_E_INVALID;
    if (systemTimeNs != nullptr)
        *systemTimeNs = audio.cycleSystemTimeNs.load(std::memory_order_relaxed);
    if (samplePosition != nullptr)
        *samplePosition = audio.cycleSamplePosition.load(std::memory_order_relaxed);
    return ZAVO_OK;
}

int32_t ZavoClient::channelFacts(int32_t isInput, int32_t channel, ZavoChannelFacts* facts) {
    if (facts == nullptr) return errors.fail(ZAVO_E_INVALID, "no place for the channel facts");
    if (channel < 0 || channel >= kMaxChannels)
        return errors.fail(ZAVO_E_INVALID,
                           "channel " + std::to_string(channel) + " is out of range (0 to 127)");
    // The region's two channel tables are indexed by the checked channel, isInput choosing the
    // table.
    const bool mapped = session.readRegion([&](const SharedRegion& region) {
        const ChannelInfoRecord& r =
            isInput ? region.header.inputChannels[channel] : region.header.outputChannels[channel];
        facts->channel = r.channel;
        facts->isInput = r.isInput;
        facts->isActive = r.isActive;
        facts->sampleType = r.sampleType;
        std::memcpy(facts->name, r.name, sizeof facts->name);
        // The last byte is forced to 0, as with the driver name.
        facts->name[31] = 0;
    });
    if (!mapped)
        return errors.fail(ZAVO_E_INVALID, "the channel facts are known once the client attached");
    return ZAVO_OK;
}
