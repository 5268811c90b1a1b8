#pragma once
// A sound card through ALSA as a driver object. Its two buffer halves are two periods of the
// device; a stream thread reads one period of capture, hands it to the host with the buffer
// switch, waits until the host's output for that period is ready and writes it to playback.
//
// Threads: the host calls the slots from its own threads (the lifecycle calls are serialised
// by a mutex); the stream thread runs between start and stop; a statistics thread rewrites
// the statistics file once a second while running. outputReady() comes from whichever host
// thread finished the output and only counts and wakes.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "drivers/zavo_driver.h"
#include "plugins/alsa/alsa_config.h"
#include "plugins/alsa/alsa_stream.h"
#include "plugins/common/channel_buffers.h"
#include "plugins/common/driver_object.h"
#include "plugins/common/failure_codes.h"
#include "plugins/common/host_callbacks.h"
#include "plugins/common/output_notices.h"
#include "plugins/common/sample_position.h"

namespace zavo::alsa {

using namespace plugin::failures;

class AlsaDriver final : public plugin::DriverObject<AlsaDriver> {
public:
    explicit AlsaDriver(AlsaConfig config);
    AlsaDriver(const AlsaDriver&) = delete;
    AlsaDriver& operator=(const AlsaDriver&) = delete;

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
    friend class plugin::DriverObject<AlsaDriver>;
    ~AlsaDriver();

    bool openDevices(std::string& error);
    bool chooseLayout(AlsaStream& stream, std::optional<int32_t> wanted, const std::string& format,
                      std::string& error);
    bool rateAccepted(double rate) const;
    bool configureStreams(std::string& error);
    int32_t startLocked();
    void stopLocked();
    void freeBuffersLocked();
    bool startDevices();

    // Stream thread.
    void runStream();
    void recoverFromXrun(int error);
    void readInputs(int half);
    void writeOutputs(int half);
    void writeSilence();
    bool waitForNotice(uint32_t before, int64_t deadline);
    int64_t noticeDeadline(int64_t cycleStart) const;
    void callBufferSwitch(int half, uint64_t position, int64_t stamp);
    void deviceLost(const std::string& text);

    void runStatistics();
    void writeStats();

    const AlsaConfig config_;


    AlsaStream capture_;
    AlsaStream playback_;
    int32_t inputs_ = 0;  // fixed at init
    int32_t outputs_ = 0;
    int32_t bufferMin_ = 0, bufferMax_ = 0, bufferPreferred_ = 0;
    std::atomic<double> rate_;

    // Lifecycle calls, and everything the stream thread uses, change under apiMutex_ and only
    // while the stream thread is not running.
    std::mutex apiMutex_;
    plugin::ChannelBuffers buffers_;      // in the sample layout of the device
    std::atomic<int32_t> bufferSize_{0};  // 0: no buffers
    std::atomic<int32_t> inputLatency_{0};
    std::atomic<int32_t> outputLatency_{0};
    bool linked_ = false;

    plugin::HostCallbacks host_;
    DriverCallbacks streamCallbacks_{};  // the stream thread's copy, set before it starts

    std::thread streamThread_;
    std::atomic<bool> stopRequested_{false};
    std::atomic<bool> running_{false};

    // outputReady() notices; the stream thread sleeps on their count as a futex word.
    plugin::OutputNotices outputNotices_;

    std::atomic<uint64_t> cycles_{0};
    std::atomic<uint64_t> xruns_{0};
    std::atomic<uint64_t> lateCycles_{0};
    std::atomic<uint64_t> noticesWhileRunning_{0};
    std::atomic<bool> realtime_{false};

    plugin::SamplePosition position_;

    std::thread statsThread_;
    std::mutex statsWakeMutex_;
    std::condition_variable statsWake_;
    bool statsStop_ = false;
    std::mutex statsMutex_;
};

}  // namespace zavo::alsa
