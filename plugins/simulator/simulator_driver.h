#pragma once
// The simulated device: a driver object whose "hardware" is a clock thread that calls the
// host's buffer switch every bufferSize / rate seconds, feeds generated or looped-back input
// and can record what the host writes to its outputs.
//
// Threads: the host calls the slots from its own threads (lifecycle calls are serialised by a
// mutex); the clock thread runs cycles between start and stop; the control thread (from init
// to release) carries out commands that tests drop into the Settings key.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "drivers/zavo_driver.h"
#include "plugins/common/channel_buffers.h"
#include "plugins/common/driver_object.h"
#include "plugins/common/failure_codes.h"
#include "plugins/common/host_callbacks.h"
#include "plugins/common/output_notices.h"
#include "plugins/common/sample_position.h"
#include "plugins/simulator/control_watch.h"
#include "plugins/simulator/simulator_config.h"
#include "plugins/simulator/wav_capture.h"

namespace zavo::simulator {

using namespace plugin::failures;
// The simulator's own: the capture file can't be created.
inline constexpr int32_t kFileFailure = -6;

class SimulatorDriver final : public plugin::DriverObject<SimulatorDriver> {
public:
    explicit SimulatorDriver(SimulatorConfig config);
    SimulatorDriver(const SimulatorDriver&) = delete;
    SimulatorDriver& operator=(const SimulatorDriver&) = delete;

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
    friend class plugin::DriverObject<SimulatorDriver>;
    ~SimulatorDriver();

    bool rateAccepted(double rate) const;
    bool validBufferSize(int32_t size) const;
    int32_t stopLocked();
    void freeBuffersLocked();

    // Clock thread.
    void runClock();
    void runCycle(uint64_t cycleInRun, uint64_t position, int64_t stamp);
    void readOutputs(int half);
    void fillInputs(int half, uint64_t position, bool haveLoopback);
    void callBufferSwitch(int half, uint64_t position, int64_t stamp, uint64_t cycleInRun);

    // Control thread.
    void startControl();
    void stopControl();
    void runControl();
    void pollControlFile();
    std::string executeCommand(const std::string& line);

    void writeStats();

    const SimulatorConfig config_;


    std::atomic<double> rate_;
    std::atomic<int32_t> clockSource_{0};

    // Buffers change only while the clock is stopped, under apiMutex_; the clock thread
    // meets them through thread start and join.
    std::mutex apiMutex_;
    plugin::ChannelBuffers buffers_;
    std::vector<double> decodedOutput_;   // per output buffer, bufferSize values
    std::vector<float> captureFrames_;    // bufferSize interleaved frames of all outputs
    std::atomic<int32_t> bufferSize_{0};  // 0: no buffers
    WavCapture capture_;

    plugin::HostCallbacks host_;

    std::thread clockThread_;
    std::mutex clockMutex_;
    std::condition_variable clockWake_;
    bool stopRequested_ = false;
    // noticeWaitsForSwitch: buffer switch calls returned, under clockMutex_.
    uint64_t switchesReturned_ = 0;
    std::condition_variable switchReturned_;
    // The simulator whose clock runs on the calling thread, if any.
    static thread_local const SimulatorDriver* clockOfThread_;
    std::atomic<bool> running_{false};
    DriverCallbacks clockCallbacks_{};  // the clock thread's copy, set before it starts

    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> lateCycles_{0};
    // The late cycles whose predecessor's buffer switch had not returned by their deadline
    // (the rest are late because the clock thread itself woke a period late).
    std::atomic<uint64_t> overranCycles_{0};
    std::atomic<uint64_t> skippedCycles_{0};
    std::atomic<uint64_t> notices_{0};
    // Set once the host has called outputReady(): from then on a cycle's outputs are read
    // only when its notice has come, never while the host may still write them.
    std::atomic<bool> hostGivesNotices_{false};
    plugin::OutputNotices outputNotices_;

    plugin::SamplePosition position_;

    std::thread controlThread_;
    std::mutex controlMutex_;
    std::unique_ptr<ControlWatch> controlWatch_;  // while the control thread runs
    bool controlStop_ = false;
    bool controlStarted_ = false;  // under controlMutex_

    std::mutex statsMutex_;
};

}  // namespace zavo::simulator
