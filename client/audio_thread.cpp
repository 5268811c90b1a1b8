/*
 * Runs the client's audio thread. start stores the region, the slot and both wake handles and
 * launches run, which waits for each process request, publishes the cycle's time stamps, calls the
 * host's callback on the current buffer half and replies. Host-side setters share channelMutex_
 * with the cycle, which only try-locks it, so a busy host costs a silent cycle, not a wait. adopt
 * marks the wanted channels in the slot and rebuilds the per-half pointer tables.
 */
#include "client/audio_thread.h"

#include <algorithm>

#include "client/own_thread.h"
#include "platform/thread_priority.h"

namespace zavo::client {

void AudioThread::start(SharedRegion& region, ClientSlot& slot, EventHandle processRequest,
                        Signal& processReply) {
    region_ = &region;
    slot_ = &slot;
    processRequest_ = processRequest;
    processReply_ = &processReply;
    running_ = true;
    thread_ = std::thread([this] { run(); });
}

void AudioThread::stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
}

void AudioThread::setProcessCallback(ZavoProcessCallback fn, void* user) {
    // On the audio thread run already holds channelMutex_ for the cycle; locking the std::mutex
    // again would deadlock, so the pair is written directly.
    if (onAudioThread(owner_)) {
        processCallback_ = {fn, user};
        return;
    }
    std::lock_guard<std::mutex> lock(channelMutex_);
    processCallback_ = {fn, user};
}

void AudioThread::setWanted(std::vector<int32_t> inputs, std::vector<int32_t> outputs) {
    std::lock_guard<std::mutex> lock(channelMutex_);
    wantedInputs_ = std::move(inputs);
    wantedOutputs_ = std::move(outputs);
}

void AudioThread::adopt(SharedRegion& region, ClientSlot& slot) {
    std::lock_guard<std::mutex> lock(channelMutex_);
    // Every mark is cleared first, since the slot may hold its previous client's; then only the
    // wanted channels are set.
    for (int c = 0; c < kMaxChannels; ++c) {
        sharedStore(slot.inputWanted[c], uint8_t{0});
        sharedStore(slot.outputWanted[c], uint8_t{0});
    }
    for (int32_t c : wantedInputs_) sharedStore(slot.inputWanted[c], uint8_t{1});
    for (int32_t c : wantedOutputs_) sharedStore(slot.outputWanted[c], uint8_t{1});
    rebuildChannelMap(region, slot);
}

void AudioThread::rebuildChannelMap(SharedRegion& region, ClientSlot& slot) {
    // One pointer table per buffer half, so each cycle only picks a table instead of computing
    // addresses.
    for (int half = 0; half < 2; ++half) {
        inputPointers_[half].clear();
        outputPointers_[half].clear();
        for (int32_t c : wantedInputs_)
            inputPointers_[half].push_back(inputSamplesOf(region, half, c));
        for (int32_t c : wantedOutputs_)
            outputPointers_[half].push_back(outputSamplesOf(slot, half, c));
    }
}

void AudioThread::run() {
    markOwnThread(owner_, OwnThread::Audio);
    setCurrentThreadPriority(kPriorityTimeCritical);
    while (running_) {
        // A false return loops back to test running_, so stop can end the thread with no request
        // pending.
        if (!Signal::waitOrPause(processRequest_, 100)) continue;
        // The parity of bufferIndex picks the half: index 5 gives half 1.
        const int half = sharedLoad(region_->header.bufferIndex) & 1;
        // A shared size outside 0..kMaxFrames is clamped, so fill_n and the callback never run
        // past the buffers.
        const int32_t frames =
            std::clamp(sharedLoad(region_->header.bufferSize), int32_t{0}, int32_t{kMaxFrames});
        // The record is the server's, written before the wake; read field by field, as it
        // is shared memory.
        const TimeInfoRecord& time = region_->header.timeInfo;
        cycleSystemTimeNs.store(static_cast<int64_t>(wideToUint64(
                                    {sharedLoad(time.systemTime.high, std::memory_order_relaxed),
                                     sharedLoad(time.systemTime.low, std::memory_order_relaxed)})),
                                std::memory_order_relaxed);
        cycleSamplePosition.store(
            static_cast<int64_t>(
                wideToUint64({sharedLoad(time.samplePosition.high, std::memory_order_relaxed),
                              sharedLoad(time.samplePosition.low, std::memory_order_relaxed)})),
            std::memory_order_relaxed);
        // Released after both stamp stores and paired with cycleTime's acquire load: a reader that
        // sees a nonzero count sees these stamps or later ones.
        cyclesSeen.fetch_add(1, std::memory_order_release);
        std::unique_lock<std::mutex> lock(channelMutex_, std::try_to_lock);
        if (!lock.owns_lock()) {
            // The host is changing channels or the callback: this cycle is silence, not the
            // samples this half held two cycles ago. The slot's own marks say what the server
            // mixes.
            for (int32_t c = 0; c < kMaxChannels; ++c)
                if (sharedLoad(slot_->outputWanted[c], std::memory_order_relaxed) != 0)
                    std::fill_n(outputSamplesOf(*slot_, half, c), frames, 0.0f);
        } else {
            for (float* out : outputPointers_[half]) std::fill_n(out, frames, 0.0f);
            const auto cb = processCallback_;
            if (hostStarted.load(std::memory_order_acquire) && cb.fn != nullptr)
                cb.fn(cb.user, inputPointers_[half].data(),
                      static_cast<int32_t>(inputPointers_[half].size()),
                      outputPointers_[half].data(),
                      static_cast<int32_t>(outputPointers_[half].size()), frames);
        }
        // Both paths end here, so the server gets outputReady and a reply every cycle, even one
        // without the callback.
        sharedStore(slot_->outputReady, 1);
        processReply_->signal();
    }
}

}  // namespace zavo::client
