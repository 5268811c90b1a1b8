// The library's one exported symbol.

#include <new>

#include "drivers/zavo_driver.h"
#include "plugins/alsa/alsa_config.h"
#include "plugins/alsa/alsa_driver.h"
#include "plugins/alsa/driver_settings.h"

namespace {

constexpr int32_t kCreateFailed = static_cast<int32_t>(0x80004005);
constexpr int32_t kCreateNoPointer = static_cast<int32_t>(0x80004003);
constexpr int32_t kCreateOutOfMemory = static_cast<int32_t>(0x8007000E);
constexpr int32_t kCreateClassNotAvailable = static_cast<int32_t>(0x80040111);

}  // namespace

extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(
    const zavo::ZavoClassId* classId, const zavo::ZavoClassId*, void** object) {
    using namespace zavo::alsa;
    if (object == nullptr) return kCreateNoPointer;
    *object = nullptr;
    if (classId == nullptr) return kCreateClassNotAvailable;
    try {
        // One class per registered device; the default class needs no key.
        auto settings = zavo::plugin::settingsForClass(*classId, kDefaultClassId);
        if (!settings) return kCreateClassNotAvailable;
        auto* driver = new (std::nothrow) AlsaDriver(loadConfig(*settings));
        if (driver == nullptr) return kCreateOutOfMemory;
        *object = static_cast<zavo::ZavoDriver*>(driver);
        return 0;
    } catch (...) {
        return kCreateFailed;
    }
}
