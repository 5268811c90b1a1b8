#pragma once
// What every device plug-in's driver object does alike: the reference count behind
// queryInterface/addRef/release, and the error text that fail() records and
// getErrorMessage() hands out. The driver classes derive from it and supply the rest.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <string>

#include "drivers/zavo_driver.h"
#include "plugins/common/driver_settings.h"

namespace zavo::plugin {

// Copies `text` into `target` of `capacity` bytes, cut to fit, always terminated.
void copyText(char* target, std::size_t capacity, const std::string& text);

// The error text slot holds this many bytes with its terminator.
inline constexpr std::size_t kErrorTextBytes = 124;

// `Derived` is the driver class (which befriends this one, so that the last release can
// delete it). No virtual destructor: the driver's virtual functions are the interface's
// slots and nothing else.
template <typename Derived>
class DriverObject : public ZavoDriver {
public:
    DriverObject() = default;
    DriverObject(const DriverObject&) = delete;
    DriverObject& operator=(const DriverObject&) = delete;

    // One object, one interface: every id leads to it.
    int32_t queryInterface(const ZavoClassId*, void** object) override {
        if (object == nullptr) return kNullArgument;
        addRef();
        *object = static_cast<ZavoDriver*>(this);
        return 0;
    }
    uint32_t addRef() override { return references_.fetch_add(1, std::memory_order_relaxed) + 1; }
    // The last release deletes the object.
    uint32_t release() override {
        const uint32_t left = references_.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }
    void getErrorMessage(char* text) override {
        if (text == nullptr) return;
        std::lock_guard lock(errorMutex_);
        copyText(text, kErrorTextBytes, errorText_);
    }

protected:
    ~DriverObject() = default;
    // Records `text` as the error message and returns `code`.
    int32_t fail(int32_t code, const std::string& text) {
        std::lock_guard lock(errorMutex_);
        errorText_ = text;
        return code;
    }

private:
    static constexpr int32_t kNullArgument = -1;  // every plug-in's code for it
    std::atomic<uint32_t> references_{1};
    std::mutex errorMutex_;
    std::string errorText_;
};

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
