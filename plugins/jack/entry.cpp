// The library's one exported symbol.

#include <new>

#include "drivers/zavo_driver.h"
#include "plugins/alsa/driver_settings.h"
#include "plugins/jack/jack_config.h"
#include "plugins/jack/jack_driver.h"

namespace {

constexpr int32_t kCreateFailed = static_cast<int32_t>(0x80004005);
constexpr int32_t kCreateNoPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kCreateOutOfMemory = static_cast<int32_t>(0x8007000E);
constexpr int32_t kCreateClassNotAvailable = static_cast<int32_t>(0x80040111);

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(
    const zavo::ZavoClassId* classId, const zavo::ZavoClassId*, void** object) {
    using namespace zavo::jack;
    if (object == nullptr) return kCreateNoPointer;
    *object = nullptr;
    if (classId == nullptr) return kCreateClassNotAvailable;
    try {
        // The default class needs no key; any other class id is served when it has one.
        auto settings = zavo::plugin::settingsForClass(*classId, kDefaultClassId);
        if (!settings) return kCreateClassNotAvailable;
        auto* driver = new (std::nothrow) JackDriver(loadConfig(*settings));
        if (driver == nullptr) return kCreateOutOfMemory;
        *object = static_cast<zavo::ZavoDriver*>(driver);
        return 0;
    } catch (...) {
        return kCreateFailed;
    }
}
