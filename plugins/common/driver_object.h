#pragma once
// What every driver object does alike: the reference count behind
// queryInterface/addRef/release, and the error text that fail() records and
// getErrorMessage() hands out. The driver classes derive from it and supply the rest; a driver
// that reports or journals these calls overrides them and calls on to this class.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

#include "drivers/zavo_driver.h"
#include "plugins/common/failure_codes.h"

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
        if (object == nullptr) return failures::kInvalidArgument;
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
    std::atomic<uint32_t> references_{1};
    std::mutex errorMutex_;
    std::string errorText_;
};

}  // namespace zavo::plugin
