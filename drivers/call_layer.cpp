/*
 * Keeps the current driver in an atomic pointer and forwards each ZAVO call to it, or answers
 * kZAVONotPresent with default outputs when there is none. ZAVOLoad creates the list on first use
 * and has it select a driver, which stores the new object in theDriver. ZAVOInit initialises that
 * driver and empties theDriver if it refuses. ZAVOExit empties the pointer and then releases the
 * object that the list entry holds.
 */
#include "drivers/call_layer.h"

#include <cstring>

namespace zavo {

// Stored with release and read with acquire, so a thread that sees the pointer also sees the
// object as selectDriver created it.
std::atomic<ZavoDriver*> theDriver{nullptr};
DriverList* theDriverList = nullptr;

namespace {

ZavoDriver* currentDriver() {
    return theDriver.load(std::memory_order_acquire);
}

// Copies at most size - 1 bytes and always terminates, so size must be at least 1 and longer text
// is cut: "No ZAVO Driver Error" in a 10-byte field keeps "No ZAVO D".
void copyText(char* field, size_t size, const char* text) {
    std::strncpy(field, text, size - 1);
    field[size - 1] = '\0';
}

}  // namespace

bool ZAVOLoad(const char* name) {
    if (name == nullptr) return false;
    if (theDriverList == nullptr) {
        theDriverList = new DriverList;
        theDriverList->currentIndex = -1;
    }
    return theDriverList->selectDriver(name);
}

int32_t ZAVOInit(DriverInfo* info) {
    if (info == nullptr) return kZAVONotPresent;
    // The defaults are written before the driver is checked, so any kZAVONotPresent from here on
    // leaves version 0 and the placeholder name in the record.
    info->driverVersion = 0;
    copyText(info->name, sizeof info->name, "No ZAVO Driver");
    ZavoDriver* driver = currentDriver();
    if (driver == nullptr) return kZAVONotPresent;

    // A zero from init is a refusal: the driver's error text is fetched before the pointer is
    // emptied, and the object stays with the list entry until the next load releases it.
    if (driver->init(info->systemHandle) == 0) {
        driver->getErrorMessage(info->errorMessage);
        theDriver.store(nullptr, std::memory_order_release);
        return kZAVONotPresent;
    }
    // The error field gets this text only on success; after a refusal it holds the driver's own
    // text.
    copyText(info->errorMessage, sizeof info->errorMessage, "No ZAVO Driver Error");
    driver->getDriverName(info->name);
    info->driverVersion = driver->getDriverVersion();
    return 0;
}

int32_t ZAVOExit() {
    // After a refused ZAVOInit, theDriver is already empty, so nothing is released here.
    if (currentDriver() != nullptr) {
        // Emptied before the release, so no other thread can pick up an object being
        // destroyed.
        theDriver.store(nullptr, std::memory_order_release);
        if (theDriverList != nullptr) theDriverList->releaseCurrent();
    }
    return 0;
}

int32_t ZAVOStart() {
    // The pointer is read once into a local, so the null test and the call use the same driver
    // even if another thread empties theDriver in between.
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->start() : kZAVONotPresent;
}

int32_t ZAVOStop() {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->stop() : kZAVONotPresent;
}

int32_t ZAVOGetChannels(int32_t* inputs, int32_t* outputs) {
    ZavoDriver* driver = currentDriver();
    if (driver != nullptr) return driver->getChannels(inputs, outputs);
    if (inputs != nullptr) *inputs = 0;
    if (outputs != nullptr) *outputs = 0;
    return kZAVONotPresent;
}

int32_t ZAVOGetLatencies(int32_t* input, int32_t* output) {
    ZavoDriver* driver = currentDriver();
    if (driver != nullptr) return driver->getLatencies(input, output);
    if (input != nullptr) *input = 0;
    if (output != nullptr) *output = 0;
    return kZAVONotPresent;
}

int32_t ZAVOGetBufferSize(int32_t* minimum, int32_t* maximum, int32_t* preferred,
                          int32_t* granularity) {
    ZavoDriver* driver = currentDriver();
    if (driver != nullptr) return driver->getBufferSize(minimum, maximum, preferred, granularity);
    // Each output is optional; only the non-null ones are zeroed.
    for (int32_t* value : {minimum, maximum, preferred, granularity})
        if (value != nullptr) *value = 0;
    return kZAVONotPresent;
}

int32_t ZAVOCanSampleRate(double rate) {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->canSampleRate(rate) : kZAVONotPresent;
}

int32_t ZAVOGetSampleRate(double* rate) {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->getSampleRate(rate) : kZAVONotPresent;
}

int32_t ZAVOSetSampleRate(double rate) {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->setSampleRate(rate) : kZAVONotPresent;
}

int32_t ZAVOGetClockSources(ClockSourceRecord* sources, int32_t* count) {
    ZavoDriver* driver = currentDriver();
    if (driver != nullptr) return driver->getClockSources(sources, count);
    // Only the count is reset; the records keep what the caller put there.
    if (count != nullptr) *count = 0;
    return kZAVONotPresent;
}

int32_t ZAVOSetClockSource(int32_t index) {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->setClockSource(index) : kZAVONotPresent;
}

int32_t ZAVOGetSamplePosition(WideValue* position, WideValue* timeStamp) {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->getSamplePosition(position, timeStamp) : kZAVONotPresent;
}

int32_t ZAVOGetChannelInfo(ChannelInfoRecord* info) {
    ZavoDriver* driver = currentDriver();
    if (driver != nullptr) return driver->getChannelInfo(info);
    if (info != nullptr) {
        info->driverValue = -1;
        info->sampleType = 0;
        copyText(info->name, sizeof info->name, "None");
    }
    return kZAVONotPresent;
}

int32_t ZAVOCreateBuffers(BufferInfo* infos, int32_t count, int32_t bufferSize,
                          const DriverCallbacks* callbacks) {
    ZavoDriver* driver = currentDriver();
    if (driver != nullptr) return driver->createBuffers(infos, count, bufferSize, callbacks);
    // The loop writes count records, so infos must hold that many; a count of 0 or below writes
    // none.
    if (infos != nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            infos[i].buffers[0] = nullptr;
            infos[i].buffers[1] = nullptr;
        }
    }
    return kZAVONotPresent;
}

int32_t ZAVODisposeBuffers() {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->disposeBuffers() : kZAVONotPresent;
}

int32_t ZAVOFuture(int32_t selector, void* option) {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->future(selector, option) : kZAVONotPresent;
}

int32_t ZAVOOutputReady() {
    ZavoDriver* driver = currentDriver();
    return driver != nullptr ? driver->outputReady() : kZAVONotPresent;
}

}  // namespace zavo
