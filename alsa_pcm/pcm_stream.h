#pragma once
// One opened PCM: one client of the server, and the ring between the application's thread
// and the client library's audio thread.
//
// The ring holds the ALSA buffer: `bufferFrames` interleaved float frames of the PCM's
// channels. Two 64-bit frame counters move it, each written by one side only: for playback
// the application writes frames (`appCount_`) and the cycle takes them (`audioCount_`),
// for capture the other way round. The cycle takes or gives one server buffer each time,
// without a lock and without allocating; its position is the hardware pointer ALSA sees.
//
// Threads:
//   application   every public call except process (alsa-lib calls the plug-in under its
//                 own lock, so one at a time); ringSpan/commit from the transfer callback
//   audio         process, once per cycle (the library's audio thread)
//   notification  the server's loss, rate changes and resets (the library's thread)
//
// The cycle touches the ring and its counters only while the state says it moves them
// (Running, Draining). Whoever ends that (the application, or the cycle itself on an
// underrun) may leave the cycle still inside the callback, so the application fences
// (waits for a running cycle to end) before it resets the counters or replaces the ring.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "alsa_pcm/stream_state.h"
#include "zavo/zavo_client.h"

namespace zavo::alsa_pcm {

struct StreamOptions {
    std::string clientName;
    bool playback = true;
    // Driver channels, in the PCM's channel order; empty: the driver's first ones.
    std::vector<int32_t> channels;
};

class PcmStream {
public:
    // Attaches a client and starts it; 0, or a negative errno with `error` saying why.
    static int open(const StreamOptions& options, std::unique_ptr<PcmStream>& stream,
                    std::string& error);
    ~PcmStream();
    PcmStream(const PcmStream&) = delete;
    PcmStream& operator=(const PcmStream&) = delete;

    // What the server published at open.
    unsigned rate() const { return rate_.load(std::memory_order_relaxed); }
    int32_t cycleFrames() const { return cycleFrames_; }
    unsigned channelCount() const { return static_cast<unsigned>(channels_.size()); }
    // Readable while the ring may move: a poll on it wakes when the application has
    // something to do.
    int wakeDescriptor() const { return wakeFd_; }

    // hw_params: a new ring of `bufferFrames` written in periods of `periodFrames`; the
    // stream is set up (Idle).
    int configure(uint64_t bufferFrames, uint64_t periodFrames);
    // sw_params. availMin: the frames at which the application is woken. stopOnXrun: an
    // underrun (overrun) stops the stream; without it the cycle plays silence (drops input)
    // and goes on. boundary: where ALSA's positions wrap.
    void setSoftware(uint64_t availMin, bool stopOnXrun, uint64_t boundary);

    int prepare();
    // The cycles begin to take frames after the lead-in (leadInCycles_).
    int start();
    int stop();
    int pause(bool enable);
    // Playback: waits until everything written has been played (nonblocking: -EAGAIN while
    // it goes on). Capture: stops.
    int drain(bool nonblocking);

    // The hardware pointer, wrapped at the boundary; -EPIPE after an xrun, -ENODEV once the
    // server is lost or its rate moved.
    int64_t position() const;
    // The server ended or dropped the client: the PCM is gone for good.
    bool lost() const { return state_.load() == StreamState::Lost; }
    bool drained() const { return state_.load() == StreamState::Drained; }
    // Frames between the application's position and the sound (see the README).
    int64_t delay() const;

    // The transfer callback. The ring's contiguous part at the application's position and
    // how many frames may go there (playback: free, capture: filled), then how many went.
    struct Span {
        float* frames;
        uint64_t offset;  // frame index in the ring
        uint64_t count;
    };
    Span ringSpan() const;
    void commit(uint64_t frames);
    float* ringBase() const { return ring_.get(); }

    // Poll: the state that needs the application's attention, and whether it may go on.
    enum class Readiness { NotYet, Ready, Error };
    // Clears the wake-up, then says what is ready; a ready stream stays woken.
    Readiness takeWakeUp();

    // The library's process callback.
    void process(const float* const* inputs, int32_t inputCount, float* const* outputs,
                 int32_t outputCount, int32_t frames);

private:
    PcmStream(const StreamOptions& options, ZavoClient* client);
    int attach(std::string& error);
    // Waits until no cycle runs the process callback; from then on every cycle sees what
    // the application wrote before.
    void fence();
    int stateError() const;
    uint64_t available() const;  // for the application: free (playback) or filled (capture)
    void wake();
    void playbackCycle(float* const* outputs, int32_t outputCount, int32_t frames,
                       StreamState state);
    void captureCycle(const float* const* inputs, int32_t inputCount, int32_t frames,
                      StreamState state);
    void publishCycle(uint64_t cyclePosition, int32_t frames);

    static void processEntry(void* user, const float* const* inputs, int32_t inputCount,
                             float* const* outputs, int32_t outputCount, int32_t frames);
    static void rateEntry(void* user, double rate);
    static void serverEntry(void* user, int32_t event);
    static void resetEntry(void* user, int32_t status);

    const bool playback_;
    std::vector<int32_t> channels_;
    ZavoClient* client_;
    // Set at attach, when the notification thread may already run.
    std::atomic<unsigned> rate_{0};
    int32_t cycleFrames_ = 0;
    int32_t deviceLatency_ = 0;  // the driver's latency in this direction, frames
    int wakeFd_ = -1;

    SharedStreamState state_;
    std::unique_ptr<float[]> ring_;
    uint64_t bufferFrames_ = 0;
    // Written by the application: frames written (playback) or read (capture).
    std::atomic<uint64_t> appCount_{0};
    // Written by the cycle: frames taken (playback) or given (capture).
    std::atomic<uint64_t> audioCount_{0};
    std::atomic<uint64_t> availMin_{1};
    std::atomic<bool> stopOnXrun_{true};
    uint64_t boundary_ = 1;
    std::atomic<bool> wakePending_{false};
    // The latest cycle, for the delay: its position and time, under a sequence count.
    std::atomic<uint32_t> lastSequence_{0};
    std::atomic<uint64_t> lastPosition_{0};
    std::atomic<int64_t> lastTimeNs_{0};
    std::atomic<int32_t> lastLength_{0};
    // When a cycle last took frames (playback); close lets them leave the device first.
    std::atomic<int64_t> lastHandOverNs_{0};
    // Every call of the process callback; a drain that sees it stand still gives up.
    std::atomic<uint64_t> cycles_{0};
    // The cycle's own: cycles in a row that ended with an empty ring.
    uint32_t emptyCycles_ = 0;
    // The cycles after a start that take nothing yet, so that the ring holds a cushion for a
    // program that writes in time but late within it: one cycle (a cycle takes its frames
    // when it begins, while a device's pointer passes them as it plays them), one period
    // (alsa-lib's rate converter passes whole periods on) and kWriterLatenessNs.
    uint32_t leadInCycles_ = 0;
    // Lead-in cycles still to come since the start: set by the application before the
    // stream runs, counted down by the cycle.
    std::atomic<uint32_t> leadInLeft_{0};
};

}  // namespace zavo::alsa_pcm
