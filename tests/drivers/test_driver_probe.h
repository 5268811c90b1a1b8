#pragma once
// Reaches the journal and the object count of the test driver library. dlopen of the path
// the catalogue registered gives the very copy that the loader loaded.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zavo::test {

class TestDriverProbe {
public:
    TestDriverProbe() {
        void* library = dlopen(TEST_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(library, nullptr) << dlerror();
        if (library == nullptr) return;
        live_ = reinterpret_cast<int32_t (*)()>(dlsym(library, "zavoTestDriverLiveObjects"));
        journal_ = reinterpret_cast<const char* (*)()>(dlsym(library, "zavoTestDriverJournal"));
        clear_ = reinterpret_cast<void (*)()>(dlsym(library, "zavoTestDriverClearJournal"));
        EXPECT_TRUE(live_ != nullptr && journal_ != nullptr && clear_ != nullptr);
    }

    int32_t liveObjects() const { return live_ != nullptr ? live_() : -1; }
    std::string journal() const { return journal_ != nullptr ? journal_() : "(no probe)"; }
    void clearJournal() const {
        if (clear_ != nullptr) clear_();
    }

private:
    int32_t (*live_)() = nullptr;
    const char* (*journal_)() = nullptr;
    void (*clear_)() = nullptr;
};

}  // namespace zavo::test
