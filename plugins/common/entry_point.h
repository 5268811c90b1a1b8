#pragma once
// What a plug-in's one exported function does; the plug-in's entry.cpp is no more than
//
//   extern "C" __attribute__((visibility("default"))) int32_t zavoCreateInstance(
//       const zavo::ZavoClassId* classId, const zavo::ZavoClassId*, void** object) {
//       return zavo::plugin::createDriver<MyDriver>(classId, kDefaultClassId, object, loadConfig);
//   }

#include <cstdint>
#include <new>
#include <utility>

#include "drivers/zavo_driver.h"
#include "plugins/common/driver_settings.h"

namespace zavo::plugin {

// The body of a plug-in's zavoCreateInstance: the class's settings (the default class needs
// no key; any other class id is served when it has one), read by `load` into a
// configuration, from which a `Driver` is made. `refuse(config)` may turn the creation down.
template <typename Driver, typename Load, typename Refuse>
int32_t createDriver(const ZavoClassId* classId, const ZavoClassId& defaultId, void** object,
                     Load load, Refuse refuse) {
    constexpr int32_t kCreateFailed = static_cast<int32_t>(0x80004005);
    constexpr int32_t kCreateNoPointer = static_cast<int32_t>(0x80004003);
    constexpr int32_t kCreateOutOfMemory = static_cast<int32_t>(0x8007000E);
    constexpr int32_t kCreateClassNotAvailable = static_cast<int32_t>(0x80040111);
    if (object == nullptr) return kCreateNoPointer;
    *object = nullptr;
    if (classId == nullptr) return kCreateClassNotAvailable;
    try {
        auto settings = settingsForClass(*classId, defaultId);
        if (!settings) return kCreateClassNotAvailable;
        auto config = load(*settings);
        if (refuse(config)) return kCreateFailed;
        auto* driver = new (std::nothrow) Driver(std::move(config));
        if (driver == nullptr) return kCreateOutOfMemory;
        *object = static_cast<ZavoDriver*>(driver);
        return 0;
    } catch (...) {
        return kCreateFailed;
    }
}

template <typename Driver, typename Load>
int32_t createDriver(const ZavoClassId* classId, const ZavoClassId& defaultId, void** object,
                     Load load) {
    return createDriver<Driver>(classId, defaultId, object, load,
                                [](const auto&) { return false; });
}

}  // namespace zavo::plugin
