#pragma once
// The driver plug-in interface: what a driver library exports, the object it returns, the
// records exchanged with it and the four entry points through which it calls the host.
//
// This header is all a driver needs; it depends on nothing else of the project. The layout
// rules: the records that also appear in the shared region (ChannelInfoRecord,
// ClockSourceRecord, TimeInfoRecord) keep their byte layout on every build; BufferInfo and
// DriverCallbacks carry native pointers.

#include <cstddef>
#include <cstdint>

namespace zavo {

// The longest display name, in bytes (UTF-8), under which a registered driver can be loaded:
// the host matches the chosen name against the listed names in 32-byte buffers, so a longer
// name is listed but never found.
inline constexpr size_t kMaxDriverNameLength = 31;

// A 16-byte class id, written as {xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}.
struct ZavoClassId {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
static_assert(sizeof(ZavoClassId) == 16);

inline bool operator==(const ZavoClassId& a, const ZavoClassId& b) {
    if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.data4[i] != b.data4[i]) return false;
    return true;
}

// One channel as the driver describes it. The host fills `channel` and `isInput` and zeroes
// the rest; the driver fills the others.
struct ChannelInfoRecord {
    int32_t channel;      // driver channel number
    int32_t isInput;      // 1 input, 0 output
    int32_t isActive;     // the channel has a buffer in the present buffer set
    int32_t driverValue;  // the driver's own value, passed on unchanged
    int32_t sampleType;   // sample-format code (drivers/sample_types.h)
    char name[32];        // NUL-terminated
};
static_assert(sizeof(ChannelInfoRecord) == 52);
static_assert(offsetof(ChannelInfoRecord, sampleType) == 16);
static_assert(offsetof(ChannelInfoRecord, name) == 20);

// One clock source. The host stores these unchanged and reads no field; the drivers of this
// project fill them as laid out here.
struct ClockSourceRecord {
    int32_t index;
    int32_t associatedChannel;  // -1: none
    int32_t associatedGroup;    // -1: none
    int32_t isCurrentSource;    // 1 for the source in use
    char name[32];
};
static_assert(sizeof(ClockSourceRecord) == 48);

// A 64-bit value as two 32-bit words in the order the driver writes them. The drivers of
// this project write the high word first.
struct WideValue {
    uint32_t high;
    uint32_t low;
};
static_assert(sizeof(WideValue) == 8);
constexpr uint64_t wideToUint64(WideValue value) {
    return (uint64_t{value.high} << 32) | value.low;
}

// The time record that comes with a buffer switch. The host interprets only systemTime and
// samplePosition; the rest belongs to the driver and is passed on as it arrives.
struct TimeInfoRecord {
    uint8_t driverData[24];
    WideValue systemTime;      // time stamp of the buffer switch (the driver's clock, ns)
    WideValue samplePosition;  // frames since the driver started
    uint8_t moreDriverData[108];
};
static_assert(sizeof(TimeInfoRecord) == 148);
static_assert(offsetof(TimeInfoRecord, systemTime) == 24);
static_assert(offsetof(TimeInfoRecord, samplePosition) == 32);

// The record of the host's initialisation call.
struct DriverInfo {
    int32_t reserved;      // zeroed, unused
    int32_t driverVersion;
    char name[32];
    char errorMessage[124];
    uint32_t systemHandle;
};

// One buffer request: the host sets isInput and channel, the driver fills both halves.
struct BufferInfo {
    int32_t isInput;
    int32_t channel;
    void* buffers[2];
};
static_assert(sizeof(BufferInfo) == 8 + 2 * sizeof(void*));

// The four entry points of the host, handed over with createBuffers. The driver may call
// them from any thread of its own, and from inside createBuffers; never from inside stop() or
// disposeBuffers(), which the host calls after waiting for a running buffer switch to end.
struct DriverCallbacks {
    // Data thread: the half `index` (0 or 1) is the driver's to fill with input and the
    // host's to fill with output. Blocks: it converts, wakes the clients and, unless the
    // host's reply thread collects, waits for their output up to the cycle's deadline, just
    // before the next switch is due: the host hands a cycle's output over (returns, or gives
    // its notice) by a period after the switch, less its own hand-over and a margin. The
    // switch is dated by getSamplePosition()'s time stamp, which it calls on the calling
    // thread, when that is ns of CLOCK_MONOTONIC at most a period old; else by the call. It
    // may call outputReady(). One switch at a time: the driver must not call it again before
    // it has returned.
    void (*onBufferSwitch)(int32_t index, int32_t switchFlag);
    // Any thread of the driver, not its data thread. Blocks: it tells every client and waits
    // for their acknowledgements, up to 2 s, under a lock shared with onDriverMessage.
    void (*onSampleRateChanged)(double rate);
    // Any thread of the driver. kMessageResetRequest only records the request (the host
    // closes and reopens the driver later, on its own thread) and returns at once. Resync,
    // latency and the selectors 10..15 are asked of every client: this blocks until they
    // answer, up to 2 s, so a driver must not call it from its data thread or with a lock
    // held that its data thread or stop() needs.
    int32_t (*onDriverMessage)(int32_t selector, int32_t value, void* message, double* option);
    // As onBufferSwitch, with the driver's time record instead of getSamplePosition() (its
    // systemTime dates the switch); returns `time`.
    TimeInfoRecord* (*onBufferSwitchTimeInfo)(TimeInfoRecord* time, int32_t index,
                                              int32_t switchFlag);
};

// Driver message selectors that the host knows by name.
enum DriverMessageSelector : int32_t {
    kMessageSelectorSupported = 1,
    kMessageEngineVersion = 2,
    kMessageResetRequest = 3,
    kMessageBufferSizeChange = 4,
    kMessageResyncRequest = 5,
    kMessageLatenciesChanged = 6,
    kMessageSupportsTimeInfo = 7,
    kMessageSupportsTimeCode = 8,
    // The driver lost audio (a device under- or overrun) and recovered: the host counts it
    // with its dropouts and returns at once. Any thread of the driver, its data thread too.
    kMessageOverload = 9,
    // Selectors 10 to 15 are the host applications' own: the host asks every client.
    kFirstClientMessage = 10,
    kLastClientMessage = 15,
};

// The driver object. Its virtual functions are, in declaration order, the 24 slots of the
// interface, and nothing else is virtual, so that the vtable is the slot table. Results are
// 0 for success unless a slot says otherwise.
//
// Threads: the host calls every slot from its control thread (the request loop), one call
// at a time, except getSamplePosition() and outputReady(), which come from the streaming
// threads. Control calls may block (the host's clients wait for them, not the audio), but
// the ones marked "while streaming" also come between start() and stop(), so they must not
// wait for the driver's data thread, which may itself be inside a buffer switch.
class ZavoDriver {
public:
    // Not called by this host.
    virtual int32_t queryInterface(const ZavoClassId* interfaceId, void** object) = 0;  // 0
    // Control thread, when the driver is loaded and released. Must not block.
    virtual uint32_t addRef() = 0;                                                    // 1
    virtual uint32_t release() = 0;                                                   // 2
    // Control thread; may block. Nonzero: ready; 0: refused (the error text then tells why).
    virtual int32_t init(uint32_t systemHandle) = 0;                      // 3
    // 4 to 14: control thread; may block. 12 to 14 also while streaming.
    virtual void getDriverName(char* name) = 0;                           // 4: 32 bytes
    virtual int32_t getDriverVersion() = 0;                               // 5
    virtual void getErrorMessage(char* text) = 0;                         // 6: 124 bytes
    // The host calls stop() only after a running buffer switch has returned, so stop() may
    // wait for the driver's data thread to end.
    virtual int32_t start() = 0;                                          // 7
    virtual int32_t stop() = 0;                                           // 8
    virtual int32_t getChannels(int32_t* inputs, int32_t* outputs) = 0;   // 9
    virtual int32_t getLatencies(int32_t* input, int32_t* output) = 0;    // 10
    virtual int32_t getBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                                  int32_t* granularity) = 0;              // 11
    virtual int32_t canSampleRate(double rate) = 0;                       // 12: 0 supported
    virtual int32_t getSampleRate(double* rate) = 0;                      // 13
    virtual int32_t setSampleRate(double rate) = 0;                       // 14
    // Control thread; may block. `count` carries the capacity in and the number filled out.
    virtual int32_t getClockSources(ClockSourceRecord* sources, int32_t* count) = 0;  // 15
    // Control thread, also while streaming; may block.
    virtual int32_t setClockSource(int32_t index) = 0;                                // 16
    // Data thread: from inside onBufferSwitch, on the thread that called it. Must not block.
    virtual int32_t getSamplePosition(WideValue* position, WideValue* timeStamp) = 0;  // 17
    // Control thread, while stopped; may block.
    virtual int32_t getChannelInfo(ChannelInfoRecord* info) = 0;                      // 18
    // Control thread, while stopped; may block. The callbacks are valid until
    // disposeBuffers() returns.
    virtual int32_t createBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                                  const DriverCallbacks* callbacks) = 0;              // 19
    // Control thread, after stop(); may block.
    virtual int32_t disposeBuffers() = 0;                                             // 20
    // Not called by this host.
    virtual int32_t controlPanel() = 0;                                               // 21
    // Control thread, also while streaming (clients may send any selector); may block.
    virtual int32_t future(int32_t selector, void* option) = 0;                       // 22
    // 0: the driver takes output-ready notices. The host asks once on the control thread
    // when the driver is loaded; then it gives at most one per buffer switch, from any
    // streaming thread (the driver's data thread or the host's reply thread), and none for
    // a switch once the next switch call has returned (that call waits up to 2 ms for a late
    // notice to return, so outputReady() must not block, nor wait for the switch call).
    virtual int32_t outputReady() = 0;                                                // 23

protected:
    ~ZavoDriver() = default;
};

}  // namespace zavo

// The one symbol a driver library exports. Returns 0 and an object holding one reference,
// or a negative failure code.
extern "C" int32_t zavoCreateInstance(const zavo::ZavoClassId* classId,
                                      const zavo::ZavoClassId* interfaceId, void** object);
