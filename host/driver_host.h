#pragma once
// The one loaded driver: its life (open, buffers, start, stop, rate, extension calls, close)
// with every fact a client needs published in the region's header, and the entry points
// through which the driver calls back.
//
// Threads:
//   request loop     every operation of the driver's life, one at a time
//   driver's thread  the entry points: the buffer switch (handed to the cycle), the rate
//                    callback and the driver's messages
//   GUI thread       setDriverName, driverName and the flags
// The driver itself is never called from two threads at once, except for the calls its
// interface allows while streaming.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "drivers/zavo_driver.h"
#include "host/channel_layout.h"
#include "protocol/shared_region.h"

namespace zavo {

class BufferCycle;

// What the driver host passes on to the clients. Implemented by the client exchange.
class DriverListener {
public:
    // Posts a notification to every client in use and waits (bounded) for their answers.
    virtual void notifyClients(int32_t code) = 0;
    // Asks every client about a driver message; 1 when all answered nonzero, else 0.
    virtual int32_t forwardDriverMessage(int32_t selector) = 0;
    // The driver asked for a reset (takeResetRequest has it); called on the driver's thread.
    virtual void resetRequested() {}

protected:
    ~DriverListener() = default;
};

// The standard entry points: plain functions, as the driver's interface has them, that reach
// the one host of the process (the latest made and not yet shut down) through a
// process-wide pointer, and do nothing when there is none. A program that wraps them (a
// trace, a stopwatch) hands its own table to its host, whose calls end in these.
const DriverCallbacks& hostEntryPoints();

class DriverHost {
public:
    // `name` may be null (no driver chosen); it is cut to 254 characters. `region` may be
    // null. `entryPoints` is what the driver gets with its buffers; the standard ones reach
    // this host from construction until shutDown.
    DriverHost(const char* name, uint32_t systemHandle, SharedRegion* region, BufferCycle& cycle,
               DriverListener& listener, const DriverCallbacks& entryPoints = hostEntryPoints());
    ~DriverHost();
    DriverHost(const DriverHost&) = delete;
    DriverHost& operator=(const DriverHost&) = delete;

    // The driver's life (request loop).
    bool openDriver();
    // Closes the driver unless a slot is in use.
    void closeDriver();
    bool startDriver();
    // Stops the driver unless a client in use is still started.
    bool stopDriver();
    bool createDriverBuffers();
    bool canSampleRate(double rate);
    bool changeSampleRate(double rate);
    bool setClockSource(int32_t index);
    void forwardFuture(ClientSlot& slot);
    void refreshDriverInfo();
    static void describeSampleType(ChannelFormat& format, int32_t type);
    // A rate change the driver announced while a SetSampleRate was under way, published now.
    // True when the clients are to be told.
    bool publishPendingRateChange();
    // A reset the driver asked for, taken once.
    bool takeResetRequest() { return resetRequested_.exchange(false); }
    bool resetRequested() const { return resetRequested_.load(); }
    // Stops and releases the driver for good, the entry points first; the owner calls it
    // after the threads that call the driver have ended.
    void shutDown();

    // The entry points' ways in (driver's thread): one cycle, and the driver's messages.
    TimeInfoRecord* bufferSwitch(TimeInfoRecord* time, int32_t index, int32_t switchFlag);
    int32_t handleDriverMessage(int32_t selector, int32_t value);
    // The driver's rate callback (driver's thread).
    void sampleRateChanged(double rate);

    // GUI thread: refused (false) while a slot is in use.
    bool setDriverName(const char* name);
    std::string driverName() const;

    bool loaded() const { return loaded_.load(); }
    // Closed after having been open: the program's end, unless clients are coming back.
    bool closed() const { return closed_.load(); }
    bool running() const;
    bool buffersCreated() const { return buffersCreated_.load(); }

private:
    int32_t slotsInUse() const;
    // The steps of openDriver.
    bool copyChosenName(char (&name)[256]);
    bool loadAndInitialise(RegionHeader& h, const char* name);
    void probeOutputReady(RegionHeader& h);
    void readChannelCounts(RegionHeader& h);
    void readBufferSize(RegionHeader& h);
    // The steps of createDriverBuffers. Streaming stops (true: it was under way) and comes
    // back; the buffers go.
    bool pauseStreaming();
    void resumeStreaming(RegionHeader& h);
    void disposeDriverBuffers();
    // One request per driver channel that a slot in use wants, at the first slot that wants
    // it; the header's channel records say which are active.
    std::vector<BufferInfo> wantedBuffers(SharedRegion& r);
    // The layout of the channel types read last, with the buffers of `asked` as the driver
    // filled them into `made` (none when both are empty).
    ChannelLayout layoutOf(const std::vector<BufferInfo>& asked,
                           const std::vector<BufferInfo>& made) const;

    SharedRegion* const region_;
    BufferCycle& cycle_;
    DriverListener& listener_;
    const uint32_t systemHandle_;
    const DriverCallbacks entryPoints_;
    // The window changes the name while the request loop may be reading it to open the
    // driver (a client can attach between the window's count and its change).
    mutable std::mutex nameMutex_;
    char driverName_[256] = {};
    std::atomic<bool> loaded_{false};
    std::atomic<bool> closed_{false};
    std::atomic<bool> buffersCreated_{false};
    std::atomic<bool> resetRequested_{false};
    std::atomic<bool> sampleRatePending_{false};
    bool shutDown_ = false;
    // The server's own copies of what it published in the header. Clients can write the
    // whole region, so nothing the server indexes with is read back from it.
    int32_t inputChannels_ = 0;   // driver input channels in use, at most 128
    int32_t outputChannels_ = 0;  // driver output channels in use, at most 128
    int32_t bufferFrames_ = 0;    // frames per buffer half, at most 8192
    int32_t inputTypes_[kMaxChannels] = {};   // each channel's sample type, as read last
    int32_t outputTypes_[kMaxChannels] = {};
    ClockSourceRecord clockSources_[kMaxClockSources] = {};  // request loop only
};

}  // namespace zavo
