#pragma once
// A running JACK server as a driver object: one JACK client with one port per channel. JACK's
// process callback is the device cycle: it copies the input ports into the current buffer
// half, calls the host's buffer switch, and copies the host's output half to the output
// ports, all within the same JACK period. Every channel carries 32-bit float samples.
//
// Threads: the host calls the slots from its own threads (the lifecycle calls are serialised
// by a mutex); JACK calls process() on its real-time thread, which never blocks on that mutex
// (it plays silence for a cycle in which the mutex is busy); JACK's notification thread
// reports buffer-size and rate changes, xruns and the server's shutdown.

#include <jack/jack.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/zavo_driver.h"
#include "plugins/common/channel_buffers.h"
#include "plugins/common/driver_object.h"
#include "plugins/common/failure_codes.h"
#include "plugins/common/host_callbacks.h"
#include "plugins/common/sample_position.h"
#include "plugins/jack/jack_config.h"

namespace zavo::jack {

using namespace plugin::failures;

class JackDriver final : public plugin::DriverObject<JackDriver> {
public:
    explicit JackDriver(JackConfig config);
    JackDriver(const JackDriver&) = delete;
    JackDriver& operator=(const JackDriver&) = delete;

    int32_t init(uint32_t systemHandle) override;
    void getDriverName(char* name) override;
    int32_t getDriverVersion() override;
    int32_t start() override;
    int32_t stop() override;
    int32_t getChannels(int32_t* inputs, int32_t* outputs) override;
    int32_t getLatencies(int32_t* input, int32_t* output) override;
    int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity) override;
    int32_t canSampleRate(double rate) override;
    int32_t getSampleRate(double* rate) override;
    int32_t setSampleRate(double rate) override;
    int32_t getClockSources(ClockSourceRecord* sources, int32_t* count) override;
    int32_t setClockSource(int32_t index) override;
    int32_t getSamplePosition(WideValue* position, WideValue* timeStamp) override;
    int32_t getChannelInfo(ChannelInfoRecord* info) override;
    int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* callbacks) override;
    int32_t disposeBuffers() override;
    int32_t controlPanel() override;
    int32_t future(int32_t selector, void* option) override;
    int32_t outputReady() override;

private:
    friend class plugin::DriverObject<JackDriver>;
    ~JackDriver();

    bool openClient(std::string& error);
    // The ports named in the Settings, else (unless switched off) the physical ones.
    void connectPorts();
    void closeClient();
    void freeBuffersLocked();
    DriverCallbacks hostCallbacks() const;
    void writeStats();

    // JACK's callbacks.
    static int onProcess(jack_nframes_t frames, void* self);
    static int onBufferSize(jack_nframes_t frames, void* self);
    static int onSampleRate(jack_nframes_t rate, void* self);
    static int onXrun(void* self);
    static void onShutdown(jack_status_t code, const char* reason, void* self);
    int process(jack_nframes_t frames);
    void silenceOutputs(jack_nframes_t frames);

    const JackConfig config_;


    jack_client_t* client_ = nullptr;
    std::vector<jack_port_t*> inputPorts_;
    std::vector<jack_port_t*> outputPorts_;
    std::atomic<double> rate_{0.0};
    std::atomic<uint32_t> serverBufferSize_{0};    // JACK's period, frames
    std::atomic<uint32_t> reportedBufferSize_{0};  // the size getBufferSize last gave the host

    // Lifecycle calls hold apiMutex_; process() only tries it. Buffers and the output map
    // change only under it.
    std::mutex apiMutex_;
    plugin::ChannelBuffers buffers_;      // of 32-bit floats
    std::atomic<int32_t> bufferSize_{0};  // 0: no buffers
    std::atomic<bool> running_{false};
    int half_ = 0;                        // process() only, under apiMutex_
    uint64_t framesDone_ = 0;             // process() only, under apiMutex_
    DriverCallbacks processCallbacks_{};  // copy for process(), set under apiMutex_

    plugin::HostCallbacks host_;  // the host's entry points for JACK's notification thread

    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> skipped_{0};
    std::atomic<uint64_t> xruns_{0};
    std::atomic<uint64_t> resetRequests_{0};
    std::atomic<bool> serverGone_{false};

    plugin::SamplePosition position_;

    std::mutex statsMutex_;
};

}  // namespace zavo::jack
