#pragma once
// The host's entry points as a driver holds them: handed over by createBuffers, valid until
// disposeBuffers() returns, and wanted by threads of the driver's own (a notification or
// control thread) at any time in between.

#include <mutex>
#include <optional>

#include "drivers/zavo_driver.h"

namespace zavo::plugin {

class HostCallbacks {
public:
    // Control thread: createBuffers takes them, disposing of the buffers gives them back.
    void set(const DriverCallbacks& callbacks) {
        std::lock_guard lock(mutex_);
        callbacks_ = callbacks;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        callbacks_.reset();
    }
    // Any thread: a copy, to be called without a lock held (the host may call back in).
    // Nothing while there are no buffers.
    std::optional<DriverCallbacks> current() const {
        std::lock_guard lock(mutex_);
        return callbacks_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<DriverCallbacks> callbacks_;
};

// One buffer switch of the half `index`: with the time record that `makeRecord()` gives when
// the driver sends one (`withTime`) and the host takes it, else the plain switch.
template <typename MakeRecord>
void switchBuffers(const DriverCallbacks& host, int32_t index, bool withTime,
                   MakeRecord makeRecord) {
    if (withTime && host.onBufferSwitchTimeInfo != nullptr) {
        TimeInfoRecord time = makeRecord();
        host.onBufferSwitchTimeInfo(&time, index, 1);
    } else if (host.onBufferSwitch != nullptr) {
        host.onBufferSwitch(index, 1);
    }
}

}  // namespace zavo::plugin
