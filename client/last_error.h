#pragma once
// The text of a client's latest failure. Every call that fails for a client sets it, from
// whichever thread it fails on, so that it always belongs to the latest failure.

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace zavo::client {

class LastError {
public:
    // Keeps `text` and gives `code` back, for `return errors.fail(code, text);`.
    int32_t fail(int32_t code, std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::move(text);
        return code;
    }
    // Puts `context` in front of the latest text (a failure inside a larger undertaking).
    void prefix(std::string_view context) {
        std::lock_guard<std::mutex> lock(mutex_);
        text_ = std::string(context) + text_;
    }
    // A copy that stays valid until the next call: the storage zavo_client_last_error hands out.
    const char* copy() {
        std::lock_guard<std::mutex> lock(mutex_);
        copy_ = text_;
        return copy_.c_str();
    }

private:
    std::mutex mutex_;
    std::string text_;
    std::string copy_;
};

}  // namespace zavo::client
