#pragma once
// The client's audio: the channels the host wants, whether it wants to run, its process
// callback, and the thread that answers the slot's process requests once per cycle.
//
// The session (session.h) starts the thread once it holds a slot, and the thread is stopped
// before the slot goes; the region and the slot given at start stay the same until the stop.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "client/callbacks.h"
#include "platform/signal.h"
#include "protocol/shared_region.h"
#include "zavo/zavo_client.h"

namespace zavo::client {

class AudioThread {
public:
    explicit AudioThread(const ZavoClient* owner) : owner_(owner) {}
    ~AudioThread() { stop(); }
    AudioThread(const AudioThread&) = delete;
    AudioThread& operator=(const AudioThread&) = delete;

    // Answers `processRequest` of `slot` from now on, replying through `processReply`.
    void start(SharedRegion& region, ClientSlot& slot, EventHandle processRequest,
               Signal& processReply);
    void stop();

    // Waits for a running cycle to end, except on the audio thread itself (from within the
    // process callback), which holds the channel lock already: then from the next cycle.
    void setProcessCallback(ZavoProcessCallback fn, void* user);

    // The wanted channels. They are written with the command lock held too (the caller's),
    // so that either lock lets one read them.
    void setWanted(std::vector<int32_t> inputs, std::vector<int32_t> outputs);
    const std::vector<int32_t>& wantedInputs() const { return wantedInputs_; }
    const std::vector<int32_t>& wantedOutputs() const { return wantedOutputs_; }
    // Marks the wanted channels in `slot` (which may hold its previous client's marks) and
    // points the cycle at their samples. Command lock held.
    void adopt(SharedRegion& region, ClientSlot& slot);

    // The host's wish to run, apart from the session's state: it outlives a driver reset and
    // the server's loss, so that a re-attach starts again. The process callback is called
    // only while it holds.
    std::atomic<bool> hostStarted{false};

    // The driver's time stamps of the latest cycle (zavo_client_cycle_time), written by the
    // thread before the process callback runs; the count tells whether any cycle has run.
    std::atomic<int64_t> cycleSystemTimeNs{0};
    std::atomic<int64_t> cycleSamplePosition{0};
    std::atomic<uint64_t> cyclesSeen{0};

private:
    void run();
    void rebuildChannelMap(SharedRegion& region, ClientSlot& slot);

    const ZavoClient* owner_;
    // Cleared to end the thread, which runs only while the session holds a slot.
    std::atomic<bool> running_{false};
    std::thread thread_;
    // Set by start before the thread begins.
    SharedRegion* region_ = nullptr;
    ClientSlot* slot_ = nullptr;
    EventHandle processRequest_ = kNoEvent;
    Signal* processReply_ = nullptr;

    // Held by the thread for the cycle, and only try-locked there, so that the cycle never
    // waits for the host: while the host changes channels or the callback, a cycle goes by
    // without the callback.
    std::mutex channelMutex_;
    Callback<ZavoProcessCallback> processCallback_;
    std::vector<int32_t> wantedInputs_;
    std::vector<int32_t> wantedOutputs_;
    std::vector<const float*> inputPointers_[2];
    std::vector<float*> outputPointers_[2];
};

}  // namespace zavo::client
