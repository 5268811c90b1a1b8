#pragma once
// The one doorway to the current driver. ZAVOLoad, ZAVOInit and ZAVOExit manage it; every
// other function forwards one driver operation. Without a current driver each returns
// kZAVONotPresent and writes its documented defaults; with one, it passes the arguments and
// the driver's result through unchanged. Nothing here logs.
//
// Threads: loading, initialising, configuring and releasing run on the request-loop thread;
// ZAVOGetSamplePosition and ZAVOOutputReady also run on the driver's callback thread and the
// process-reply thread while the driver streams. The callers stop streaming before the
// current driver changes.

#include <atomic>
#include <cstdint>

#include "drivers/driver_list.h"
#include "drivers/zavo_driver.h"

namespace zavo {

inline constexpr int32_t kZAVONotPresent = -1000;

// The current driver, or null. Holds no reference of its own: the reference belongs to the
// entry of theDriverList at its current index.
extern std::atomic<ZavoDriver*> theDriver;
// The loader's list: created by the first ZAVOLoad, never destroyed.
extern DriverList* theDriverList;

// Makes the listed driver with this display name (as cut to 32 bytes) the current one.
// True when theDriver is set.
bool ZAVOLoad(const char* name);
// Presets version 0 and the name "No ZAVO Driver", then initialises the current driver with
// the record's system handle. 0: name and version filled, error text "No ZAVO Driver Error".
// kZAVONotPresent without a driver (or a record), or when the driver refuses: then the
// driver's error text is in `info` and theDriver is empty, while its object stays with the
// current list entry until the next load.
int32_t ZAVOInit(DriverInfo* info);
// Releases the current driver, if any. Always 0.
int32_t ZAVOExit();

int32_t ZAVOStart();
int32_t ZAVOStop();
// Default: both counts 0.
int32_t ZAVOGetChannels(int32_t* inputs, int32_t* outputs);
// Default: both latencies 0.
int32_t ZAVOGetLatencies(int32_t* input, int32_t* output);
// Default: all four 0.
int32_t ZAVOGetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity);
int32_t ZAVOCanSampleRate(double rate);
// Default: *rate keeps the caller's value.
int32_t ZAVOGetSampleRate(double* rate);
int32_t ZAVOSetSampleRate(double rate);
// `count` carries the capacity in and the number filled out. Default: count 0, records
// untouched.
int32_t ZAVOGetClockSources(ClockSourceRecord* sources, int32_t* count);
int32_t ZAVOSetClockSource(int32_t index);
// Default: nothing written.
int32_t ZAVOGetSamplePosition(WideValue* position, WideValue* timeStamp);
// Default: driverValue -1, sampleType 0, name "None"; the other fields untouched.
int32_t ZAVOGetChannelInfo(ChannelInfoRecord* info);
// Default: both buffer addresses of each of the `count` records empty.
int32_t ZAVOCreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* callbacks);
int32_t ZAVODisposeBuffers();
int32_t ZAVOFuture(int32_t selector, void* option);
// 0: the driver takes output-ready notices.
int32_t ZAVOOutputReady();

}  // namespace zavo
