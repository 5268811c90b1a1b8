#pragma once
// The server core: owns the shared region, the two global events, the request-loop thread
// and the process-reply thread, and carries the state of the one loaded driver.
//
// The operations are grouped by the thread that runs them:
//   request-loop thread  run, scanSlots, handleDriverReset, the client commands and the
//                        driver's life (openDriver ... forwardFuture, refreshDriverInfo)
//   driver's thread      bufferSwitch (raised to time-critical), handleDriverMessage,
//                        notifyClients from the rate callback, forwardDriverMessage
//   process-reply thread collectClientOutput, mixClient, convertOutput
//   GUI thread           attachedClientCount, setDriverName, copyAttachedClient, the flags
//
// The client-exchange operations are defined in server/, the driver-host operations
// (driver life, buffer switch, conversions, entry points) in host/.

#include <atomic>
#include <cstdint>
#include <mutex>

#include "drivers/zavo_driver.h"
#include "platform/shared_memory.h"
#include "platform/signal.h"
#include "platform/worker_thread.h"
#include "server/shared_region.h"

namespace zavo {

struct ChannelFormat;
class ProcessReplyThread;

// Bounded waits for a client's answer to a notification: a dead client must not hold the
// waiting thread. A missing answer counts as 0.
inline constexpr int32_t kNotificationReplyTimeoutMs = 2000;
// Frames of accumulator space: 128 channels of 8192 frames.
inline constexpr int kMixBufferFloats = kMaxChannels * kMaxFrames;

class ZavoServer : public SharedMemory, public WorkerThread {
public:
    // `name` may be null (no driver chosen); it is cut to 254 characters.
    ZavoServer(const char* name, uint32_t systemHandle);
    ~ZavoServer() override;

    // The request loop.
    void run() override;

    // The region, or null when it cannot be mapped.
    SharedRegion* region() {
        return static_cast<SharedRegion*>(map(kSharedRegionName, kSharedRegionSize));
    }
    int32_t attachedClientCount();

    // Client exchange.
    void scanSlots(int32_t elapsedMs);
    bool ensureSlotEvents(ClientSlot& slot);
    void notifyClients(int32_t code);
    int32_t forwardDriverMessage(int32_t selector);
    void handleDriverReset();

    // The driver's life.
    bool openDriver();
    void closeDriver();
    bool startDriver();
    bool stopDriver();
    bool createDriverBuffers();
    bool changeSampleRate(double rate);
    void forwardFuture(ClientSlot& slot);
    void refreshDriverInfo();
    static void describeSampleType(ChannelFormat& format, int32_t type);
    bool setDriverName(const char* name);
    bool copyAttachedClient(int32_t n, ClientSlot* out);

    // The buffer cycle.
    TimeInfoRecord* bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag);
    void collectClientOutput();
    void mixClient(ClientSlot& slot);
    void convertInput(int32_t i, int32_t half);
    void convertOutput(int32_t a, int32_t half);

    // The driver's messages.
    int32_t handleDriverMessage(int32_t selector, int32_t value);

    float mixBuffer[kMixBufferFloats];
    Signal requestSignal;
    Signal processReplySignal;
    ProcessReplyThread* processReplyThread = nullptr;
    uint32_t systemHandle = 0;
    ChannelFormat* inputFormats = nullptr;   // one per driver input channel
    ChannelFormat* outputFormats = nullptr;  // one per driver output channel
    std::atomic<int32_t> createdInputCount{0};
    std::atomic<int32_t> createdOutputCount{0};
    std::atomic<int32_t> outstandingReplies{0};
    int16_t createdInputs[kMaxChannels] = {};
    int16_t createdOutputs[kMaxChannels] = {};
    char driverName[256] = {};
    std::atomic<bool> driverLoaded{false};
    std::atomic<bool> driverClosed{false};
    std::atomic<bool> driverRunning{false};
    std::atomic<bool> buffersCreated{false};
    std::atomic<bool> resetRequested{false};
    std::atomic<bool> sampleRatePending{false};

private:
    // Carries out one posted command of a slot.
    void executeCommand(ClientSlot& slot, int32_t command);
    // Sends one notification to one slot and waits (bounded) for its answer.
    bool notifySlot(ClientSlot& slot, int32_t code);
    // Releases the format tables (defined beside the driver's life, which allocates them).
    void releaseFormatTables();
    // Ends streaming as the cycle sees it and waits until no cycle or collection is under
    // way, so that buffers and tables can change. Request-loop thread.
    void quiesceCycle();

    // The request loop and the driver's rate callback both announce to clients; one at a
    // time, so that their writes to a slot never interleave.
    std::mutex notificationMutex_;

    // The server's own copies of what it published in the header. Clients can write the
    // whole region, so nothing the server indexes with is read back from it.
    int32_t inputChannels_ = 0;    // driver input channels in use, at most 128
    int32_t outputChannels_ = 0;   // driver output channels in use, at most 128
    int32_t bufferFrames_ = 0;     // frames per half, at most 8192
    std::atomic<bool> replyThreadCollects_{false};  // the driver takes output-ready notices
    std::atomic<int32_t> currentHalf_{0};           // half of the cycle being collected
    // Cycles and collections under way. Together with driverRunning it lets the request
    // loop wait, without a lock on the cycle's side, until nobody reads the tables.
    std::atomic<int32_t> busy_{0};
};

// The server that the driver's entry points reach; null outside a server's life.
extern std::atomic<ZavoServer*> currentServer;
// The four entry points handed to the driver with its buffers.
extern DriverCallbacks driverCallbacks;

// Narrows a client name for log lines: the low byte of each UTF-16 unit, up to the first 0
// unit and at most 127 units, then a 0 byte. `out` holds at least 128 bytes.
void narrowClientName(const char16_t* name, char* out);

}  // namespace zavo
