#pragma once
// A driver plug-in whose layout the fuzz target sets before the host opens it: channel
// counts, a sample type per channel, the buffer size, the rate and whether it takes output-ready
// notices. Its buffers and the host's entry points stay reachable from the target, which
// plays the device's data thread itself. Built as a library of its own; the target links it,
// and the plug-in loader's dlopen of the same file gets the same copy.

#include <cstdint>

#include "drivers/zavo_driver.h"

struct ZavoFuzzLayout {
    int32_t inputs;
    int32_t outputs;
    int32_t inputTypes[8];
    int32_t outputTypes[8];
    int32_t bufferFrames;
    double rate;
    bool takesNotices;
};

extern "C" {
// Takes effect at the driver's next open.
void zavoFuzzLayoutDriverSet(const ZavoFuzzLayout* layout);
// The entry points the host handed over with the latest buffers (null before any).
const zavo::DriverCallbacks* zavoFuzzLayoutDriverCallbacks();
// Half `half` of output channel `channel`, or null when the host asked for no buffer of it.
void* zavoFuzzLayoutDriverOutput(int32_t channel, int32_t half);
// Output-ready notices taken since the buffers were made.
int64_t zavoFuzzLayoutDriverNotices();
}
