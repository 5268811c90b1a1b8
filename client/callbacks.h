#pragma once
// The host's callbacks. Each is a function and its user pointer, always read and written as
// one pair: a callback is always called with the user pointer set with it.

#include <mutex>

#include "zavo/zavo_client.h"

namespace zavo::client {

template <class Fn>
struct Callback {
    Fn fn = nullptr;
    void* user = nullptr;
};

// The callbacks that run on the notification thread. The host may change them at any time,
// from any thread; the lock is held only to copy a pair, so that the host's callback runs
// with no lock held (it may call back in). The process callback lives with the audio thread
// (audio_thread.h), which guards it for the whole cycle.
class NotificationCallbacks {
public:
    void setRate(ZavoRateCallback fn, void* user) { set(rate_, fn, user); }
    void setMessage(ZavoMessageCallback fn, void* user) { set(message_, fn, user); }
    void setReset(ZavoResetCallback fn, void* user) { set(reset_, fn, user); }
    void setServer(ZavoServerCallback fn, void* user) { set(server_, fn, user); }
    void setXrun(ZavoXrunCallback fn, void* user) { set(xrun_, fn, user); }

    Callback<ZavoRateCallback> rate() const { return get(rate_); }
    Callback<ZavoMessageCallback> message() const { return get(message_); }
    Callback<ZavoResetCallback> reset() const { return get(reset_); }
    Callback<ZavoServerCallback> server() const { return get(server_); }
    Callback<ZavoXrunCallback> xrun() const { return get(xrun_); }

private:
    template <class Fn>
    void set(Callback<Fn>& target, Fn fn, void* user) {
        std::lock_guard<std::mutex> lock(mutex_);
        target = Callback<Fn>{fn, user};
    }
    template <class Fn>
    Callback<Fn> get(const Callback<Fn>& source) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return source;
    }

    mutable std::mutex mutex_;
    Callback<ZavoRateCallback> rate_;
    Callback<ZavoMessageCallback> message_;
    Callback<ZavoResetCallback> reset_;
    Callback<ZavoServerCallback> server_;
    Callback<ZavoXrunCallback> xrun_;
};

}  // namespace zavo::client
